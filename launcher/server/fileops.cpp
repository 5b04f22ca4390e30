// File operations: create a folder, delete, rename and move items of the shared folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"
#include "launcher/server/safe_fs.hpp"

namespace corvia::server {
namespace {

// Room for a batch of many thousand paths.
constexpr std::size_t kBodyLimit = 16 << 20;

// The fields of every file operation's body.
struct OpRequest {
  std::string path;
  std::string name;
  std::string dest;
  std::vector<std::string> paths;
};

std::string stringOf(const JSON& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Keys match without regard to letter case; a body that is not a JSON object leaves every
// field empty, and a value of another type leaves its field empty.
OpRequest readRequest(Exchange& exchange) {
  OpRequest request;
  const auto body = exchange.readBody(kBodyLimit);
  if (!body) return request;
  const auto parsed = parseJSON(*body);
  if (!parsed || !parsed->is_object()) return request;
  for (const auto& [key, value] : parsed->items()) {
    const std::string field = toLowerASCII(key);
    if (field == "path") {
      request.path = stringOf(value);
    } else if (field == "name") {
      request.name = stringOf(value);
    } else if (field == "dest") {
      request.dest = stringOf(value);
    } else if (field == "paths" && value.is_array()) {
      request.paths.clear();
      for (const auto& item : value) request.paths.push_back(stringOf(item));
    }
  }
  return request;
}

// "/"-separated path helpers; "." stands for an empty folder part.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Trailing slashes do not count; an empty path gives ".".
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "." : (path == "/" ? path : lastComponent(path));
}

// The name a client asks for: trimmed, its last component, trimmed again.
std::string requestedName(const std::string& value) { return trimSpace(baseName(trimSpace(value))); }

std::string withoutLeadingSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

bool isRoot(const ServerContext& context, const std::string& path) {
  return context.root.canonPath(path) == context.root.canonPath(context.root.path());
}

std::optional<struct stat> lstatPath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry is found by the path as confine reads it (trimmed, cleaned) inside its confined
// folder and removed through that folder, so a link the path names goes as a link even when
// the confined path is its target.
Status deleteOne(const ServerContext& context, std::string_view clientPath) {
  const auto confined = context.root.confine(clientPath);
  if (!confined) return std::unexpected(confined.error());
  if (isRoot(context, *confined)) return fail("cannot delete the root folder");
  const std::string relative = cleanPath(withoutLeadingSlashes(trimSpace(clientPath)));
  const auto folder = context.root.confine(parentOf(relative));
  if (!folder) return std::unexpected(folder.error());
  const std::string name = lastComponent(relative);
  const std::string path = *folder == "/" ? "/" + name : *folder + "/" + name;
  const UniqueFd folderFd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) {
    const int err = errno;
    if (err == ENOENT) return {};
    return fail("open " + *folder + ": " + errnoText(err));
  }
  return removeEntryAt(folderFd.get(), name, path);
}

std::string moveErrText(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
    case ENOTEMPTY:
      return "already exists";
    case ENOENT:
      return "not found";
    default:
      return "could not move this item";
  }
}

Status moveOne(const ServerContext& context, std::string_view clientPath, const std::string& dest) {
  const auto item = context.root.confine(clientPath);
  if (!item) return std::unexpected(item.error());
  if (isRoot(context, *item)) return fail("cannot move the root folder");
  const auto info = lstatPath(*item);
  if (!info) return fail("not found");
  if (S_ISDIR(info->st_mode) && context.root.sameDirOrInside(dest, *item)) {
    return fail("cannot move a folder into itself");
  }
  if (context.root.sameDir(parentOf(*item), dest)) return fail("already in this folder");
  const std::lock_guard naming(context.namingLock);
  const std::string target = keepBoth((dest == "/" ? dest : dest + "/") + lastComponent(*item));
  if (const int err = renameNoReplace(*item, target); err != 0) return fail(moveErrText(err));
  return {};
}

enum class RenameOutcome { renamed, taken, failed };

// Under the naming lock, so the name found free (or found to be the item's own) is the one
// renamed into.
RenameOutcome renameInto(const ServerContext& context, const std::string& source, const std::string& target) {
  const std::lock_guard naming(context.namingLock);
  const auto sourceInfo = lstatPath(source);
  const auto targetInfo = lstatPath(target);
  if (!sourceInfo) return RenameOutcome::failed;
  // The same file: an unchanged name, or only its letter case changed on a volume that folds it.
  if (targetInfo && sameFile(*targetInfo, *sourceInfo)) {
    return ::rename(source.c_str(), target.c_str()) == 0 ? RenameOutcome::renamed : RenameOutcome::failed;
  }
  if (targetInfo) return RenameOutcome::taken;
  const int err = renameNoReplace(source, target);
  if (err == EEXIST) return RenameOutcome::taken;
  return err == 0 ? RenameOutcome::renamed : RenameOutcome::failed;
}

// The folder part of a client path as the rename target is built from it.
std::string folderPart(const std::string& clientPath) {
  const std::string path = withoutLeadingSlashes(clientPath);
  const auto slash = path.rfind('/');
  return cleanPath(slash == std::string::npos ? "" : path.substr(0, slash));
}

}  // namespace

void handleMkdir(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  const std::string name = requestedName(request.name);
  if (!validName(name)) return writeError(exchange, 400, "bad name");
  if (!context.root.confine(request.path)) return writeError(exchange, 403, "forbidden");
  std::string parent = request.path;
  std::ranges::replace(parent, '\\', '/');
  const auto target = context.root.confine(cleanPath(withoutLeadingSlashes(parent) + "/" + name));
  if (!target) return writeError(exchange, 403, "forbidden");
  if (!makeDirs(*target, 0755)) return writeError(exchange, 500, "server error");
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

void handleDelete(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  if (!deleteOne(context, request.path)) return writeError(exchange, 403, "forbidden");
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

void handleDeleteBatch(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  JSON deleted = JSON::array();
  JSON errors = JSON::object();
  for (const auto& path : request.paths) {
    if (auto removed = deleteOne(context, path)) {
      deleted.push_back(path);
    } else {
      errors[path] = removed.error().message;
    }
  }
  writeJSON(exchange, 200, JSON{{"deleted", std::move(deleted)}, {"errors", std::move(errors)}});
}

void handleRename(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  const auto source = context.root.confine(request.path);
  if (!source || isRoot(context, *source)) return writeError(exchange, 403, "forbidden");
  if (!lstatPath(*source)) return writeError(exchange, 404, "not found");
  const std::string name = requestedName(request.name);
  if (!validName(name)) return writeError(exchange, 400, "bad name");
  const auto target = context.root.confine(cleanPath(folderPart(request.path) + "/" + name));
  if (!target) return writeError(exchange, 403, "forbidden");
  switch (renameInto(context, *source, *target)) {
    case RenameOutcome::taken:
      return writeJSONError(exchange, 409, "A file with that name already exists");
    case RenameOutcome::failed:
      return writeError(exchange, 500, "server error");
    case RenameOutcome::renamed:
      return writeJSON(exchange, 200, JSON{{"name", lastComponent(*target)}, {"ok", true}});
  }
}

void handleMove(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  const auto dest = context.root.confine(request.dest);
  if (!dest) return writeError(exchange, 403, "forbidden");
  struct stat destInfo {};
  if (::stat(dest->c_str(), &destInfo) != 0 || !S_ISDIR(destInfo.st_mode)) {
    return writeError(exchange, 400, "bad dest");
  }
  JSON moved = JSON::array();
  JSON errors = JSON::object();
  for (const auto& path : request.paths) {
    if (auto done = moveOne(context, path, *dest)) {
      moved.push_back(path);
    } else {
      errors[path] = done.error().message;
    }
  }
  writeJSON(exchange, 200, JSON{{"errors", std::move(errors)}, {"moved", std::move(moved)}});
}

}  // namespace corvia::server
