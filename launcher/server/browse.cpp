// The folder listing, and server-sent change events for one folder by polling its signature.
#include <algorithm>
#include <chrono>
#include <optional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/server/fs/folder_watch.hpp"
#include "launcher/server/fs/listing.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

constexpr std::string_view kPrivacyText =
    "macOS is blocking access to this folder. Open System Settings > Privacy & Security > "
    "Files and Folders and allow Corvia Files, then reload.";

FolderSignature currentSignature(const ServerContext& context, const std::string& folder) {
  return context.folderWatch.signature(folder, [&context](const std::string& path) {
    const auto fd = context.root.openFolder(path);
    return fd ? folderSignature(fd->get()) : kFolderGone;
  });
}

}  // namespace

void handleList(Exchange& exchange, const ServerContext& context) {
  const std::string clientPath = exchange.request().query.get("path");
  const auto folder = context.root.confine(clientPath);
  if (!folder) return writeError(exchange, 403, "forbidden");
  const auto folderFd = context.root.openFolder(*folder);
  if (!folderFd) {
    if (folderFd.error() == EACCES || folderFd.error() == EPERM) return writeJSONError(exchange, 403, kPrivacyText);
    return writeError(exchange, 404, "not found");
  }
  auto entries = readVisibleEntries(folderFd->get());
  if (!entries) {
    if (entries.error().err == EACCES || entries.error().err == EPERM) {
      return writeJSONError(exchange, 403, kPrivacyText);
    }
    return writeJSONError(exchange, 500, "could not read this folder");
  }
  std::vector<std::pair<std::string, const DirEntry*>> order;
  order.reserve(entries->size());
  for (const auto& entry : *entries) order.emplace_back(toLowerUnicode(entry.name), &entry);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->isDir != b.second->isDir) return a.second->isDir;
    return a.first < b.first;
  });
  OrderedJSON list = OrderedJSON::array();
  for (const auto& [key, entry] : order) {
    list.push_back(OrderedJSON{{"name", entry->name},
                               {"is_dir", entry->isDir},
                               {"size", entry->size},
                               {"mtime", static_cast<double>(entry->mtimeNanos) / 1e9}});
  }
  writeJSON(exchange, 200,
            OrderedJSON{{"entries", std::move(list)}, {"path", clientPath}, {"root_name", baseName(context.root.path())}});
}

void handleEvents(Exchange& exchange, const ServerContext& context) {
  const auto folder = context.root.confine(exchange.request().query.get("path"));
  if (!folder) return writeError(exchange, 403, "forbidden");
  const ResponseHead head{200,
                          {{"Content-Type", "text/event-stream"},
                           {"Cache-Control", "no-cache"},
                           {"X-Accel-Buffering", "no"}}};
  if (!exchange.start(head, std::nullopt)) return;
  constexpr auto kTick = std::chrono::milliseconds(800);
  // Nothing seen yet, so the first event is always "changed".
  std::optional<FolderSignature> last;
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    const FolderSignature signature = currentSignature(context, *folder);
    if (signature == last) {
      exchange.write("data: ping\n\n");
    } else {
      exchange.write("data: changed\n\n");
      last = signature;
    }
    nextTick += kTick;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    if (exchange.waitClientGone(std::max(wait, std::chrono::milliseconds(0)))) break;
    // A stalled client must not make ticks pile up.
    nextTick = std::max(nextTick, std::chrono::steady_clock::now() - kTick);
  }
  exchange.abort();
}

}  // namespace corvia::server
