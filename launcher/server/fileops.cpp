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
#include "launcher/server/http/reply.hpp"
#include "launcher/server/fs/remove_tree.hpp"

namespace corvia::server {
namespace {

// Room for a batch of many thousand paths.
constexpr std::size_t kBodyLimit = 16 << 20;

// The fields of every file operation's body.
struct OpRequest {
  // The item itself for delete and rename, but the parent folder when a folder is created.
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
  // No error is written here: an unreadable body and a malformed one both give the empty request,
  // and the handler's own checks on it choose the reply.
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
      // Two keys differing in case, such as "paths" and "Paths", both land here; clearing makes
      // the later one replace the earlier, as it does for the string fields.
      request.paths.clear();
      for (const auto& item : value) request.paths.push_back(stringOf(item));
    }
  }
  return request;
}

// The name a client asks for: trimmed, its last component, trimmed again.
std::string requestedName(const std::string& value) { return trimSpace(baseName(trimSpace(value))); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry goes as itself: a link is removed as a link, never its target, also when the
// target lies outside the folder or the link loops.
Status deleteOne(const ServerContext& context, std::string_view clientPath) {
  if (context.root.clientRelative(clientPath) == ".") return fail("cannot delete the root folder");
  const auto entry = context.root.entryAt(clientPath);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->folder) {
    // A missing parent folder means the entry is gone already, which counts as a successful
    // delete; another errno, such as EACCES, is reported with the folder's path.
    if (entry->folderError == ENOENT) return {};
    return fail("open " + entry->folderPath + ": " + errnoText(entry->folderError));
  }
  return removeEntryAt(entry->folder.get(), entry->name, entry->path(), context.root.privateFolder());
}

// Turns the errno of renameNoReplaceAt into text for the client. ENOTEMPTY can come from the plain
// rename it falls back on. A move to another file system gives EXDEV and ends in the general text,
// as nothing is copied instead.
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

// The destination folder, open, with its resolved path.
struct Destination {
  UniqueFd folder;
  std::string path;
  struct stat info {};
};

Status moveOne(const ServerContext& context, std::string_view clientPath, const Destination& dest) {
  if (context.root.clientRelative(clientPath) == ".") return fail("cannot move the root folder");
  const auto item = context.root.entryAt(clientPath);
  if (!item) return std::unexpected(item.error());
  // A parent that could not be opened and a missing item get the same answer. Past this check
  // item->folder is valid, which the calls below rely on.
  const auto info = item->folder ? statAt(item->folder.get(), item->name) : std::unexpected(item->folderError);
  if (!info) return fail("not found");
  // A link to a folder is not a directory here, since statAt does not follow it, so it may be
  // moved. For a real folder, moving docs into docs/old is refused before the rename is tried.
  if (S_ISDIR(info->st_mode) && context.root.sameDirOrInside(dest.path, item->path())) {
    return fail("cannot move a folder into itself");
  }
  struct stat folderInfo {};
  // Without this check keepBoth would find the item itself under its name, and moving a.txt to
  // where it already is would rename it to "a (1).txt".
  if (::fstat(item->folder.get(), &folderInfo) == 0 && sameFile(folderInfo, dest.info)) {
    return fail("already in this folder");
  }
  // Held from the choice of a free name to the rename, so another operation taking this lock
  // cannot claim the name in between.
  const std::lock_guard naming(context.namingLock);
  const std::string target = keepBoth(dest.folder.get(), item->name);
  if (const int err = renameNoReplaceAt(item->folder.get(), item->name, dest.folder.get(), target); err != 0) {
    return fail(moveErrText(err));
  }
  return {};
}

enum class RenameOutcome { renamed, taken, failed };

// Under the naming lock, so the name found free (or found to be the item's own) is the one
// renamed into.
RenameOutcome renameInto(const ServerContext& context, const EntryAt& source, const EntryAt& target) {
  const std::lock_guard naming(context.namingLock);
  const auto sourceInfo = statAt(source.folder.get(), source.name);
  const auto targetInfo = statAt(target.folder.get(), target.name);
  if (!sourceInfo) return RenameOutcome::failed;
  // The same file: an unchanged name, or only its letter case changed on a volume that folds it.
  if (targetInfo && sameFile(*targetInfo, *sourceInfo)) {
    // The plain rename is needed here: the target exists, being the source itself, so
    // renameNoReplaceAt could refuse with EEXIST. Changing Photo.jpg to photo.jpg on a
    // case-folding volume takes this way.
    return ::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) == 0
               ? RenameOutcome::renamed
               : RenameOutcome::failed;
  }
  if (targetInfo) return RenameOutcome::taken;
  const int err = renameNoReplaceAt(source.folder.get(), source.name, target.folder.get(), target.name);
  // The lock does not bind other programs, so the name can still be taken after the check above;
  // that is told as a conflict, not as a server error.
  if (err == EEXIST) return RenameOutcome::taken;
  return err == 0 ? RenameOutcome::renamed : RenameOutcome::failed;
}

}  // namespace

void handleMkdir(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  const std::string name = requestedName(request.name);
  if (!validName(name)) return writeError(exchange, 400, "bad name");
  if (!context.root.confine(request.path)) return writeError(exchange, 403, "forbidden");
  std::string parent = request.path;
  std::ranges::replace(parent, '\\', '/');
  // The check above covered the parent alone; the path with the new name added is confined for
  // itself, and this result is what gets created.
  const auto target = context.root.confine(joinPath(context.root.clientRelative(parent), name));
  if (!target) return writeError(exchange, 403, "forbidden");
  if (!context.root.makeFolders(*target, 0755)) return writeError(exchange, 500, "server error");
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

void handleDelete(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  if (!deleteOne(context, request.path)) return writeError(exchange, 403, "forbidden");
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

// One failure does not stop the rest, and the status is 200 even when nothing could be deleted, so
// the client has to look into errors. That object is keyed by path: a path that fails twice leaves
// one entry.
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
  const std::string relative = context.root.clientRelative(request.path);
  if (relative == ".") return writeError(exchange, 403, "forbidden");
  const auto source = context.root.entryAt(request.path);
  if (!source) return writeError(exchange, 403, "forbidden");
  if (!source->folder || !statAt(source->folder.get(), source->name)) return writeError(exchange, 404, "not found");
  const std::string name = requestedName(request.name);
  if (!validName(name)) return writeError(exchange, 400, "bad name");
  // The new name is joined to the item's own parent, so a rename stays in its folder: docs/a.txt
  // with the name b.txt gives docs/b.txt.
  const auto target = context.root.entryAt(joinPath(parentOf(relative), name));
  if (!target) return writeError(exchange, 403, "forbidden");
  if (!target->folder) return writeError(exchange, 500, "server error");
  switch (renameInto(context, *source, *target)) {
    case RenameOutcome::taken:
      return writeJSONError(exchange, 409, "A file with that name already exists");
    case RenameOutcome::failed:
      return writeError(exchange, 500, "server error");
    case RenameOutcome::renamed:
      return writeJSON(exchange, 200, JSON{{"name", target->name}, {"ok", true}});
  }
}

void handleMove(Exchange& exchange, const ServerContext& context) {
  const OpRequest request = readRequest(exchange);
  const auto destPath = context.root.confine(request.dest);
  if (!destPath) return writeError(exchange, 403, "forbidden");
  auto folder = context.root.openFolder(*destPath);
  Destination dest{folder ? std::move(*folder) : UniqueFd(), *destPath, {}};
  // A folder that failed to open is held as an invalid descriptor, so this one test covers both
  // failures. It also fills dest.info, which moveOne compares with the item's folder.
  if (!dest.folder || ::fstat(dest.folder.get(), &dest.info) != 0) return writeError(exchange, 400, "bad dest");
  JSON moved = JSON::array();
  JSON errors = JSON::object();
  for (const auto& path : request.paths) {
    if (auto done = moveOne(context, path, dest)) {
      // The path as requested, not the name keepBoth may have chosen.
      moved.push_back(path);
    } else {
      errors[path] = done.error().message;
    }
  }
  writeJSON(exchange, 200, JSON{{"errors", std::move(errors)}, {"moved", std::move(moved)}});
}

}  // namespace corvia::server
