// The folder listing.
#include "launcher/server/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/handles.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/server/beneath.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"

namespace corvia::server {
namespace {

// Answers a listing request with the visible contents of one folder as JSON. The client's path is
// confined to the shared root and opened, and the rest works from that descriptor.
// readVisibleEntries collects the names and attributes, which handleList then sorts and writes
// out. A refusal by the system, whether on opening or on reading, is answered with this text so
// that the user learns which setting to change.
constexpr std::string_view kPrivacyText =
    "macOS is blocking access to this folder. Open System Settings > Privacy & Security > "
    "Files and Folders and allow Corvia Files, then reload.";

}  // namespace

bool hiddenName(std::string_view name) {
  // Besides dot files this hides "Icon" followed by a carriage return, the file in which macOS
  // keeps a folder's custom icon. Both ends must match, so "Icons" stays visible.
  return name.starts_with('.') || (name.starts_with("Icon") && name.ends_with('\r'));
}

std::expected<std::vector<DirEntry>, ReadDirError> readVisibleEntries(int folderFd) {
  auto folder = readFolder(folderFd);
  if (!folder) return std::unexpected(ReadDirError{folder.error()});
  const UniqueDir dir = std::move(*folder);
  std::vector<DirEntry> entries;
  // The descriptor is borrowed from the directory stream, which stays its owner and closes it.
  const int fd = ::dirfd(dir.get());
  errno = 0;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || hiddenName(name)) continue;
    struct stat info {};
    // An entry that vanished between listing and reading is simply not there.
    if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(info.st_mode), static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
    errno = 0;
  }
  if (errno != 0) return std::unexpected(ReadDirError{errno});
  return entries;
}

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
    // Opening can succeed and reading still be refused, so the same two errors are checked again
    // here.
    if (entries.error().err == EACCES || entries.error().err == EPERM) {
      return writeJSONError(exchange, 403, kPrivacyText);
    }
    return writeJSONError(exchange, 500, "could not read this folder");
  }
  std::vector<std::pair<std::string, const DirEntry*>> order;
  order.reserve(entries->size());
  // Each lower-case key is computed once and not in every comparison. The pointers refer into
  // entries, which must not grow or shrink while order is in use.
  for (const auto& entry : *entries) order.emplace_back(toLowerUnicode(entry.name), &entry);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Folders come first, then names regardless of case: "b.txt", "A.txt" and the folder "Zoo"
    // come out as Zoo, A.txt, b.txt. Names that differ only in case have equal keys and no fixed
    // order between them.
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
  // The path is echoed as the client sent it, not as resolved on disk.
  writeJSON(exchange, 200,
            OrderedJSON{{"entries", std::move(list)}, {"path", clientPath}, {"root_name", baseName(context.root.path())}});
}

}  // namespace corvia::server
