// Zip archives of files and folders, streamed as they are written.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <unordered_set>
#include <vector>

#include "common/handles.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "launcher/server/download/download_names.hpp"
#include "launcher/server/fs/paths.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/http/reply.hpp"
#include "launcher/server/fs/tree_walk.hpp"
#include "launcher/server/download/zip_writer.hpp"

namespace corvia::server {
namespace {

constexpr std::size_t kFormLimit = 10 << 20;
constexpr std::size_t kCopyBuffer = 1 << 20;

struct ZipRequest {
  std::vector<std::string> paths;
  std::string name;
};

// One named path, resolved; it is opened again when its turn comes and must still be the
// same entry then.
struct ZipItem {
  std::string path;
  std::string base;
  dev_t device = 0;
  ino_t inode = 0;
};

// The JSON form: {"paths": [...], "name": "..."} with keys matched regardless of case.
void readJSONForm(std::string_view body, ZipRequest& request) {
  const auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return;
  std::vector<std::string> paths;
  std::string name;
  for (const auto& [key, value] : parsed->items()) {
    const std::string lower = toLowerASCII(key);
    if (lower == "paths") {
      if (!value.is_array() && !value.is_null()) return;
      paths.clear();
      for (const auto& item : value.is_array() ? value : JSON::array()) {
        if (!item.is_string()) return;
        paths.push_back(item.get<std::string>());
      }
    } else if (lower == "name") {
      if (!value.is_string() && !value.is_null()) return;
      name = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  request.paths = std::move(paths);
  if (request.name.empty()) request.name = std::move(name);
}

ZipRequest readZipRequest(Exchange& exchange) {
  const Request& request = exchange.request();
  QueryValues form;
  const bool formBody = (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") &&
                        toLowerASCII(request.header("Content-Type")).starts_with("application/x-www-form-urlencoded");
  if (formBody) {
    // Body values come first, as form parsers merge them.
    if (auto body = exchange.readBody(kFormLimit)) form = QueryValues::parse(*body);
  }
  form.append(request.query);
  ZipRequest zip{form.all("path"), form.get("name")};
  if (zip.paths.empty()) zip.paths = form.all("paths");
  if (zip.paths.empty() && !formBody) {
    if (auto body = exchange.readBody(kFormLimit)) readJSONForm(*body, zip);
  }
  return zip;
}

// The named entries that are folders or regular files, each once: a path named again, or
// lying inside a folder also named, adds nothing, so memory does not grow with repetition.
std::vector<ZipItem> zipItems(const ServerContext& context, const std::vector<std::string>& clientPaths) {
  std::vector<ZipItem> items;
  std::unordered_set<std::string> folders;  // canonical paths of the named folders
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& clientPath : clientPaths) {
    const auto path = context.root.confine(clientPath);
    if (!path || *path == context.root.path()) continue;
    const auto fd = context.root.openBeneath(*path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0) continue;
    // Only folders and regular files: opening a pipe or a device would stall the download.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
    if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
    if (S_ISDIR(info.st_mode)) folders.insert(context.root.canonPath(*path));
    items.push_back({*path, baseName(*path), info.st_dev, info.st_ino});
  }
  // A folder's contents come with it: named paths below another named folder go.
  std::erase_if(items, [&](const ZipItem& item) {
    const std::string canon = context.root.canonPath(item.path);
    for (auto slash = canon.rfind('/'); slash != std::string::npos && slash > 0; slash = canon.rfind('/', slash - 1)) {
      if (folders.contains(canon.substr(0, slash))) return true;
    }
    return false;
  });
  return items;
}

std::string archiveName(const ServerContext& context, const ZipRequest& request) {
  if (request.paths.size() == 1) {
    const auto path = context.root.confine(request.paths.front());
    return baseName(path ? *path : std::string()) + ".zip";
  }
  return (request.name.empty() ? std::string("corvia-files") : request.name) + ".zip";
}

enum class Copy { done, readFailed, treeLost, sendFailed };

Copy copyFile(int fd, ZipWriter& zip, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Copy::readFailed;
    if (got == 0) return Copy::done;
    if (!zip.writeData(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return Copy::sendFailed;
  }
}

// A regular file opened from its folder, refusing a link or anything else swapped in since it
// was listed; a file that is gone or changed kind is skipped.
Copy addFile(UniqueFd fd, const std::string& arc, ZipWriter& zip, std::vector<char>& buffer) {
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Copy::done;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!zip.beginFile(arc)) return Copy::sendFailed;
  const Copy copied = copyFile(fd.get(), zip, buffer);
  if (copied != Copy::done) return copied;
  return zip.endFile() ? Copy::done : Copy::sendFailed;
}

constexpr int kMemberFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

Copy addFolder(const ServerContext& context, int folderFd, const std::string& base, ZipWriter& zip,
               std::vector<char>& buffer) {
  if (!zip.addDirectory(base + "/")) return Copy::sendFailed;
  Copy result = Copy::done;
  const auto add = [&](int parentFd, const std::string& name, const std::string& relative, const struct stat& info) {
    const std::string arc = base + "/" + relative;
    if (S_ISDIR(info.st_mode)) {
      if (!zip.addDirectory(arc + "/")) result = Copy::sendFailed;
    } else if (S_ISREG(info.st_mode)) {
      result = addFile(UniqueFd(::openat(parentFd, name.c_str(), kMemberFlags)), arc, zip, buffer);
    }
    return result == Copy::done;
  };
  if (walkTree(folderFd, context.root.privateFolder(), add) == Walk::lost) {
    logLine(context.appDir, "zip of " + base + " aborted: a folder in it was moved while it was being archived");
    return Copy::treeLost;
  }
  return result;
}

Copy addItem(const ServerContext& context, const ZipItem& item, ZipWriter& zip, std::vector<char>& buffer) {
  auto fd = context.root.openBeneath(item.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_dev != item.device || info.st_ino != item.inode) {
    return Copy::done;
  }
  if (S_ISDIR(info.st_mode)) return addFolder(context, fd->get(), item.base, zip, buffer);
  return addFile(std::move(*fd), item.base, zip, buffer);
}

}  // namespace

void handleDownloadZip(Exchange& exchange, const ServerContext& context) {
  const ZipRequest request = readZipRequest(exchange);
  if (request.paths.empty()) return writeError(exchange, 400, "bad request");
  const auto items = zipItems(context, request.paths);
  if (items.empty()) return writeError(exchange, 404, "not found");

  ResponseHead head = fileReplyHead();
  head.set("Content-Type", "application/zip");
  head.set("Content-Disposition", attachmentDisposition(archiveName(context, request)));
  head.set("Cache-Control", "no-store");
  if (!exchange.start(head, std::nullopt)) return;
  ZipWriter zip([&exchange](std::span<const std::string_view> pieces) { return exchange.write(pieces); });
  std::vector<char> buffer(kCopyBuffer);
  for (const auto& item : items) {
    switch (addItem(context, item, zip, buffer)) {
      case Copy::readFailed:
      case Copy::treeLost:
        // A file that cannot be read to its end, or a folder the walk lost track of, must not
        // arrive as a valid archive missing data: drop the connection so the browser reports a
        // failed download.
        return exchange.abort();
      case Copy::sendFailed:
        return;
      case Copy::done:
        break;
    }
  }
  if (zip.finish()) exchange.finish();
}

}  // namespace corvia::server
