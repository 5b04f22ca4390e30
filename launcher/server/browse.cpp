// The folder listing, and server-sent change events for one folder by polling its signature.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    return fd ? folderSignature(fd->get(), context.root.privateFolder()) : kFolderGone;
  });
}

bool isASCII(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// toLowerUnicode's result, without its Unicode tables for the usual plain ASCII name.
void appendSortKey(std::string& keys, std::string_view name) {
  if (!isASCII(name)) {
    keys += toLowerUnicode(name);
    return;
  }
  for (const char c : name) keys += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folders first, then by lower-cased name. The keys share one buffer: a large folder would
// otherwise cost an allocation per long name.
std::vector<const DirEntry*> listingOrder(const std::vector<DirEntry>& entries) {
  struct Row {
    std::size_t keyAt;
    std::size_t keySize;
    const DirEntry* entry;
  };
  std::string keys;
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    const std::size_t keyAt = keys.size();
    appendSortKey(keys, entry.name);
    rows.push_back({keyAt, keys.size() - keyAt, &entry});
  }
  const std::string_view allKeys = keys;
  std::sort(rows.begin(), rows.end(), [allKeys](const Row& a, const Row& b) {
    if (a.entry->isDir != b.entry->isDir) return a.entry->isDir;
    return allKeys.substr(a.keyAt, a.keySize) < allKeys.substr(b.keyAt, b.keySize);
  });
  std::vector<const DirEntry*> order;
  order.reserve(rows.size());
  for (const Row& row : rows) order.push_back(row.entry);
  return order;
}

// Written field by field rather than built as a JSON value: for a folder of thousands of
// entries, building and freeing the value cost more than reading the folder.
std::string listingJSON(const std::vector<const DirEntry*>& order, std::string_view path, std::string_view rootName) {
  constexpr std::size_t kFieldsSize = 96;  // the keys, punctuation and numbers of one entry
  std::string body;
  body.reserve(order.size() * kFieldsSize + path.size() + rootName.size() + kFieldsSize);
  body += R"({"entries":[)";
  std::string_view separator;
  for (const DirEntry* entry : order) {
    body += separator;
    separator = ",";
    body += R"({"name":)";
    appendJSONString(body, entry->name);
    body += entry->isDir ? R"(,"is_dir":true,"size":)" : R"(,"is_dir":false,"size":)";
    appendJSONNumber(body, entry->size);
    body += R"(,"mtime":)";
    appendJSONNumber(body, static_cast<double>(entry->mtimeNanos) / 1e9);
    body += '}';
  }
  body += R"(],"path":)";
  appendJSONString(body, path);
  body += R"(,"root_name":)";
  appendJSONString(body, rootName);
  body += "}\n";
  return body;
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
  const auto entries = readVisibleEntries(folderFd->get(), context.root.privateFolder());
  if (!entries) {
    if (entries.error().err == EACCES || entries.error().err == EPERM) {
      return writeJSONError(exchange, 403, kPrivacyText);
    }
    return writeJSONError(exchange, 500, "could not read this folder");
  }
  const std::string body = listingJSON(listingOrder(*entries), clientPath, baseName(context.root.path()));
  writeJSONText(exchange, 200, body);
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
