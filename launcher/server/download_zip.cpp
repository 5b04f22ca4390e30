// Zip archives of files and folders, streamed as they are written.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "common/handles.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/server/download_names.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"
#include "launcher/server/tree_walk.hpp"
#include "launcher/server/zip_writer.hpp"

namespace corvia::server {
namespace {

// Answers a request for several paths with one zip archive. The paths come from the query, a form
// body or a JSON body, and are confined to the root and expanded into a flat member list before
// the reply starts, so a request that names nothing or finds nothing can still get a plain 400 or
// 404. After that the members are streamed one by one through a ZipWriter whose sink is the
// exchange, and a read failure can only be shown by dropping the connection.
constexpr std::size_t kFormLimit = 10 << 20;
constexpr std::size_t kCopyBuffer = 1 << 20;

struct ZipRequest {
  std::vector<std::string> paths;
  std::string name;
};

struct ZipMember {
  std::string abs;  // empty for a folder entry
  std::string arc;
};

// The JSON form: {"paths": [...], "name": "..."} with keys matched regardless of case.
void readJSONForm(std::string_view body, ZipRequest& request) {
  const auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return;
  // Both values are gathered in locals and moved over at the end, so a wrong type in either key
  // leaves the request as it was.
  std::vector<std::string> paths;
  std::string name;
  for (const auto& [key, value] : parsed->items()) {
    const std::string lower = toLowerASCII(key);
    if (lower == "paths") {
      if (!value.is_array() && !value.is_null()) return;
      // Keys that differ only in case both match; the later one replaces the earlier list instead
      // of adding to it.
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
  // A name already given in the query wins over the one in the body.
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
  // "paths" is looked at only when no "path" was given; the two are not merged.
  if (zip.paths.empty()) zip.paths = form.all("paths");
  // A form body has been read by now, so JSON is tried only for other requests, and only when the
  // query named no path.
  if (zip.paths.empty() && !formBody) {
    if (auto body = exchange.readBody(kFormLimit)) readJSONForm(*body, zip);
  }
  return zip;
}

bool insideRoot(const ServerContext& context, const std::string& path) {
  const std::string real = resolveRealpath(path);
  const std::string& root = context.root.path();
  // The added slash keeps a sibling out: with root /srv/data, /srv/data-old does not count as
  // inside. A root of "/" already ends in one. An empty real path counts as outside.
  return !real.empty() && (real == root || real.starts_with(root == "/" ? root : root + "/"));
}

// Links are never entered, and only regular files whose real path stays inside the root
// are taken.
void walkFolder(const ServerContext& context, const std::string& folder, const std::string& base,
                std::vector<ZipMember>& members) {
  // The folder's own entry comes first, so even an empty folder yields a member and appears in the
  // archive.
  members.push_back({"", base + "/"});
  walkTree(folder, [&](const std::string& path, const std::string& relative, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
      members.push_back({"", base + "/" + relative + "/"});
    } else if (S_ISREG(info.st_mode) && insideRoot(context, path)) {
      members.push_back({path, base + "/" + relative});
    }
  });
}

std::vector<ZipMember> zipMembers(const ServerContext& context, const std::vector<std::string>& clientPaths) {
  std::vector<ZipMember> members;
  for (const auto& clientPath : clientPaths) {
    const auto path = context.root.confine(clientPath);
    // The root itself is skipped like a refused path, so naming only the root ends in the 404.
    if (!path || *path == context.root.path()) continue;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) continue;
    const std::string base = baseName(*path);
    if (S_ISDIR(info.st_mode)) {
      walkFolder(context, *path, base, members);
    } else if (S_ISREG(info.st_mode) && insideRoot(context, *path)) {
      // Only regular files: opening a pipe or a device would stall the download.
      members.push_back({*path, base});
    }
  }
  return members;
}

std::string archiveName(const ServerContext& context, const ZipRequest& request) {
  // A single path names the archive itself and the requested name is ignored: one path ending in
  // photos gives photos.zip. The count is of paths asked for, not of members found.
  if (request.paths.size() == 1) {
    const auto path = context.root.confine(request.paths.front());
    return baseName(path ? *path : std::string()) + ".zip";
  }
  return (request.name.empty() ? std::string("corvia-files") : request.name) + ".zip";
}

// The two failures are kept apart because a read error must still cut the connection, while a
// failed send means the client can no longer be served.
enum class Copy { done, readFailed, sendFailed };

Copy copyFile(int fd, ZipWriter& zip, std::vector<char>& buffer) {
  // Reads to the end of the file instead of to a size taken earlier, so a file that grew or shrank
  // since it was listed needs no special case.
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Copy::readFailed;
    if (got == 0) return Copy::done;
    if (!zip.writeData(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return Copy::sendFailed;
  }
}

}  // namespace

void handleDownloadZip(Exchange& exchange, const ServerContext& context) {
  const ZipRequest request = readZipRequest(exchange);
  if (request.paths.empty()) return writeError(exchange, 400, "bad request");
  const auto members = zipMembers(context, request.paths);
  if (members.empty()) return writeError(exchange, 404, "not found");

  const ResponseHead head{200,
                          {{"Content-Type", "application/zip"},
                           {"Content-Disposition", attachmentDisposition(archiveName(context, request))},
                           {"Cache-Control", "no-store"}}};
  // The archive's size is not known in advance, so no length is passed and the reply goes out
  // chunked.
  if (!exchange.start(head, std::nullopt)) return;
  ZipWriter zip([&exchange](std::span<const std::string_view> pieces) { return exchange.write(pieces); });
  std::vector<char> buffer(kCopyBuffer);
  for (const auto& member : members) {
    if (member.abs.empty()) {
      if (!zip.addDirectory(member.arc)) break;
      continue;
    }
    const UniqueFd fd(::open(member.abs.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that has vanished or cannot be opened is left out before beginFile, so no empty entry
    // stands in for it.
    if (!fd) continue;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!zip.beginFile(member.arc)) break;
    const Copy copied = copyFile(fd.get(), zip, buffer);
    // A file that cannot be read to its end must not arrive as a valid, shorter file:
    // drop the connection so the browser reports a failed download.
    if (copied == Copy::readFailed) return exchange.abort();
    if (copied == Copy::sendFailed || !zip.endFile()) break;
  }
  // The closing chunk goes out only after the writer has delivered its last records; without it
  // the client sees an incomplete reply.
  if (zip.finish()) exchange.finish();
}

}  // namespace corvia::server
