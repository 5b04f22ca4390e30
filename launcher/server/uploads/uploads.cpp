// Uploads: resumable ranges written at their offsets, and simple multipart posts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <memory>
#include <optional>
#include <random>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/uploads/multipart.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

constexpr std::size_t kMaxIdLength = 80;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr int kTempAttempts = 100;
constexpr int kPublishAttempts = 16;
// How long a finish waits for chunk writes still in flight before it answers "incomplete".
constexpr auto kWritesInFlightWait = std::chrono::seconds(30);
// Never through a link planted at a temporary name, and never waiting on a FIFO put there.
constexpr int kTempFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// Published files are ordinary files of the folder, whichever way they arrived.
constexpr mode_t kPublishedMode = 0644;
constexpr int kInsufficientStorage = 507;
constexpr std::string_view kDiskFull = "Not enough disk space";

// A full disk or an exhausted quota: the one failure the user can do something about, so it is
// named rather than folded into a generic error.
bool diskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// A failure to store bytes: a full disk says so, anything else answers `status` and `text`.
void writeStoreError(Exchange& exchange, int err, int status, std::string_view text) {
  if (diskFull(err)) return writeJSONError(exchange, kInsufficientStorage, kDiskFull);
  writeError(exchange, status, text);
}

bool validId(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  return !id.empty() && id.size() <= kMaxIdLength && std::ranges::all_of(id, allowed);
}

// A missing value is 0; anything else must be a decimal number that fits.
std::optional<std::int64_t> decimalOrZero(std::string_view text) {
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The destination folder, open, and the name of the upload's temporary file in it. `temp`
// (the full path) keys the coverage table.
struct UploadTarget {
  std::string folder;
  UniqueFd folderFd;  // invalid when the folder cannot be opened
  std::string tempName;
  std::string temp;
};

// Opens an existing or new temporary file; the error is an errno value. It must be a regular
// file with no other name, so a hard link planted at the temporary name cannot lead writes into
// a file elsewhere.
std::expected<UniqueFd, int> openTemp(const UploadTarget& target, int flags, mode_t mode = 0) {
  if (!target.folderFd) return std::unexpected(ENOENT);
  UniqueFd fd(::openat(target.folderFd.get(), target.tempName.c_str(), flags | kTempFlags, mode));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return std::unexpected(EPERM);
  }
  return fd;
}

// Whether the temporary name still leads to the file this request wrote, i.e. the upload was
// not cancelled, finished or swept meanwhile.
bool stillNamed(int fd, const UploadTarget& target) {
  struct stat opened {};
  const auto named = statAt(target.folderFd.get(), target.tempName);
  return ::fstat(fd, &opened) == 0 && named && opened.st_dev == named->st_dev && opened.st_ino == named->st_ino;
}

struct Written {
  std::size_t size = 0;  // bytes that reached the file
  int error = 0;         // why the rest did not (an errno value), 0 when all did
};

Written writeAt(int fd, std::string_view data, std::int64_t offset) {
  Written written;
  while (written.size < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + written.size, data.size() - written.size,
                               offset + static_cast<std::int64_t>(written.size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written.error = n < 0 ? errno : EIO;
      break;
    }
    written.size += static_cast<std::size_t>(n);
  }
  return written;
}

struct Piece {
  std::size_t size = 0;
  bool ended = false;
  bool failed = false;  // the client stopped sending before the body's end
};

// Fills the buffer from the request body, so the file gets few large writes.
Piece readPiece(Exchange& exchange, std::span<char> buffer) {
  Piece piece;
  while (piece.size < buffer.size()) {
    const auto got = exchange.readSome(buffer.subspan(piece.size));
    if (!got || *got == 0) {
      piece.ended = true;
      piece.failed = !got;
      break;
    }
    piece.size += *got;
  }
  return piece;
}

struct Copied {
  std::int64_t written = 0;  // bytes that reached the file, also when the copy failed
  bool ok = true;
  int error = 0;  // the write's errno value; 0 when the client stopped sending
};

// Streams the request body into the file from `offset` through one bounded buffer.
Copied copyBody(Exchange& exchange, int fd, std::int64_t offset) {
  const std::size_t size = std::clamp<std::uint64_t>(exchange.contentLength().value_or(kCopyBuffer), 1, kCopyBuffer);
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  Copied copied;
  for (;;) {
    const Piece piece = readPiece(exchange, std::span(buffer.get(), size));
    const Written stored = writeAt(fd, std::string_view(buffer.get(), piece.size), offset + copied.written);
    copied.written += static_cast<std::int64_t>(stored.size);
    if (stored.size < piece.size || piece.failed) {
      copied.ok = false;
      copied.error = stored.error;
      return copied;
    }
    if (piece.ended) return copied;
  }
}

// The confined destination folder and the upload's temporary file; on failure the reply is sent.
std::optional<UploadTarget> uploadTarget(Exchange& exchange, const ServerContext& context, bool folderMustExist) {
  const QueryValues& query = exchange.request().query;
  auto folder = context.root.confine(query.get("path"));
  if (!folder) {
    writeError(exchange, 403, "forbidden");
    return std::nullopt;
  }
  auto folderFd = context.root.openFolder(*folder);
  if (folderMustExist && !folderFd) {
    writeError(exchange, 404, "not found");
    return std::nullopt;
  }
  const std::string id = query.get("id");
  if (!validId(id)) {
    writeError(exchange, 400, "bad id");
    return std::nullopt;
  }
  std::string tempName = std::string(kUploadTempPrefix) + id;
  std::string temp = joinPath(*folder, tempName);
  return UploadTarget{std::move(*folder), folderFd ? std::move(*folderFd) : UniqueFd(), std::move(tempName),
                      std::move(temp)};
}

// Why the temporary file may not be published, if it may not. Without a stated total the
// file's own size stands in, so bytes never written are refused all the same; but a write that
// broke off may have left the file short of its end, and then only a stated total will do.
std::optional<std::string_view> publishRefusal(const CoverageTable& coverage, const std::string& temp,
                                               std::int64_t total, std::int64_t size) {
  if (!coverage.covKnown(temp)) {
    if (total > 0 || size > 0) return "upload state lost, please retry";
    return std::nullopt;
  }
  if (total <= 0 && coverage.covHadFailedWrite(temp)) return "incomplete upload: a write failed";
  const std::int64_t expected = total > 0 ? total : size;
  if (size != expected || !coverage.covComplete(temp, expected)) return "incomplete upload";
  return std::nullopt;
}

// Moves the file to the first free variant of `wanted` in the same folder, as an ordinary
// file of the folder; the error is an errno value. The naming lock spans the choice and the
// move, so two requests never pick the same name; the move never replaces what another program
// put there meanwhile.
std::expected<std::string, int> publish(const ServerContext& context, int folderFd, int fileFd,
                                        const std::string& from, const std::string& wanted) {
  if (::fchmod(fileFd, kPublishedMode) != 0) return std::unexpected(errno);
  const std::lock_guard lock(context.namingLock);
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    std::string chosen = keepBoth(folderFd, wanted);
    const int err = renameNoReplaceAt(folderFd, from, folderFd, chosen);
    if (err == 0) return chosen;
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

struct TempFile {
  std::string name;
  UniqueFd fd;
};

// Only spreads names: exclusive creation, not the number, is what keeps the file ours.
std::string randomNumber() { return std::to_string(std::random_device()()); }

// Exclusive and owner-only while it is written, so neither an existing file nor a link at the
// name is ever used; the error is an errno value.
std::expected<TempFile, int> createSimpleTemp(int folderFd) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = std::string(kUploadTempPrefix) + randomNumber();
    UniqueFd fd(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kTempFlags, 0600));
    if (fd) return TempFile{std::move(name), std::move(fd)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The write's errno value when the copy failed, 0 when the body did (or it succeeded).
std::expected<void, int> copyPart(MultipartReader& reader, int fd) {
  std::int64_t offset = 0;
  for (;;) {
    const auto piece = reader.readContent();
    if (!piece) return std::unexpected(0);
    if (piece->empty()) return {};
    if (const Written written = writeAt(fd, *piece, offset); written.error != 0) return std::unexpected(written.error);
    offset += static_cast<std::int64_t>(piece->size());
  }
}

// Why a part could not be stored: the reply's status and text, unless the disk was full.
struct PartFailure {
  int err = 0;
  int status = 500;
  std::string_view text;
};

// Stores the current part under its name in the folder.
std::expected<std::string, PartFailure> savePart(MultipartReader& reader, const ServerContext& context,
                                                 int folderFd, const std::string& name) {
  auto temp = createSimpleTemp(folderFd);
  if (!temp) return std::unexpected(PartFailure{temp.error(), 500, "server error"});
  if (const auto copied = copyPart(reader, temp->fd.get()); !copied) {
    ::unlinkat(folderFd, temp->name.c_str(), 0);
    return std::unexpected(PartFailure{copied.error(), 500, "upload failed"});
  }
  auto saved = publish(context, folderFd, temp->fd.get(), temp->name, name);
  if (!saved) {
    ::unlinkat(folderFd, temp->name.c_str(), 0);
    return std::unexpected(PartFailure{saved.error(), 500, "server error"});
  }
  return std::move(*saved);
}

// A post that fails part-way keeps the files saved before, so its error names them.
void writePartFailure(Exchange& exchange, const PartFailure& failure, const JSON& saved) {
  const bool full = diskFull(failure.err);
  writeJSON(exchange, full ? kInsufficientStorage : failure.status,
            JSON{{"error", full ? kDiskFull : failure.text}, {"saved", saved}});
}

// Counts a chunk's write as in flight for as long as it lives.
class WriteInFlight {
 public:
  WriteInFlight(CoverageTable& coverage, std::string temp)
      : coverage_(coverage), temp_(std::move(temp)), admitted_(coverage_.beginWrite(temp_)) {}
  WriteInFlight(const WriteInFlight&) = delete;
  WriteInFlight& operator=(const WriteInFlight&) = delete;
  ~WriteInFlight() {
    if (admitted_) coverage_.endWrite(temp_);
  }
  [[nodiscard]] bool admitted() const { return admitted_; }

 private:
  CoverageTable& coverage_;
  std::string temp_;
  bool admitted_;
};

}  // namespace

void handleUpload(Exchange& exchange, const ServerContext& context) {
  const auto folder = context.root.confine(exchange.request().query.get("path"));
  if (!folder) return writeError(exchange, 403, "forbidden");
  const auto folderFd = context.root.openFolder(*folder);
  if (!folderFd) return writeError(exchange, 404, "not found");
  const auto boundary = multipartBoundary(exchange.request().header("Content-Type"));
  if (!boundary) return writeError(exchange, 400, "bad request");

  MultipartReader reader([&exchange](std::span<char> buffer) { return exchange.readSome(buffer); }, *boundary);
  JSON saved = JSON::array();
  for (;;) {
    const auto part = reader.nextPart();
    if (!part) return writePartFailure(exchange, PartFailure{0, 400, "bad request"}, saved);
    if (!*part) break;
    const std::string name = trimSpace(clientBase((*part)->fileName));
    if ((*part)->formName != "files" || !validName(name)) continue;
    const auto stored = savePart(reader, context, folderFd->get(), name);
    if (!stored) return writePartFailure(exchange, stored.error(), saved);
    saved.push_back(*stored);
  }
  writeJSON(exchange, 200, JSON{{"saved", saved}});
}

void handleUploadInit(Exchange& exchange, const ServerContext& context) {
  const auto target = uploadTarget(exchange, context, true);
  if (!target) return;
  // Emptying an existing file restarts that upload from nothing; only after the checks of
  // openTemp, so no other file is ever truncated.
  const auto file = openTemp(*target, O_RDWR | O_CREAT, 0666);
  if (!file) return writeStoreError(exchange, file.error(), 500, "server error");
  if (::ftruncate(file->get(), 0) != 0) return writeError(exchange, 500, "server error");
  context.coverage.covInit(target->temp);
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

void handleUploadChunk(Exchange& exchange, const ServerContext& context) {
  const auto target = uploadTarget(exchange, context, false);
  if (!target) return;
  if (!target->folderFd || !statAt(target->folderFd.get(), target->tempName)) {
    return writeError(exchange, 409, "conflict");
  }
  const auto offset = decimalOrZero(exchange.request().query.get("off"));
  if (!offset) return writeError(exchange, 400, "bad offset");
  // A finish holding the file publishes only what is recorded: a write now would land after.
  const WriteInFlight inFlight(context.coverage, target->temp);
  if (!inFlight.admitted()) return writeError(exchange, 409, "conflict");
  const auto file = openTemp(*target, O_WRONLY);
  if (!file || ::lseek(file->get(), *offset, SEEK_SET) < 0) return writeError(exchange, 500, "server error");

  const Copied copied = copyBody(exchange, file->get(), *offset);
  const bool named = stillNamed(file->get(), *target);
  // Bytes that reached the file count even when the body broke off: they are the client's own.
  if (named) {
    context.coverage.covAdd(target->temp, *offset, *offset + copied.written);
    if (!copied.ok) context.coverage.covWriteFailed(target->temp);
  }
  if (!copied.ok) return writeStoreError(exchange, copied.error, 500, "write error");
  if (!named) return writeError(exchange, 409, "conflict");
  writeJSON(exchange, 200, JSON{{"n", copied.written}, {"ok", true}});
}

void handleUploadStream(Exchange& exchange, const ServerContext& context) { handleUploadChunk(exchange, context); }

void handleUploadFinish(Exchange& exchange, const ServerContext& context) {
  const auto target = uploadTarget(exchange, context, false);
  if (!target) return;
  // Only a file of ours is published, never a link or anything else found at the name.
  const auto file = openTemp(*target, O_RDONLY);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0) return writeError(exchange, 404, "not found");
  const QueryValues& query = exchange.request().query;
  const std::string name = trimSpace(clientBase(trimSpace(query.get("name"))));
  if (!validName(name)) return writeError(exchange, 400, "bad name");
  const std::int64_t total = decimalOrZero(query.get("total")).value_or(0);
  if (!context.coverage.holdForPublish(target->temp, kWritesInFlightWait)) {
    return writeJSONError(exchange, 409, "incomplete upload");
  }
  // Writes that were in flight have ended: the size and the record are final now.
  if (::fstat(file->get(), &info) != 0) info.st_size = -1;
  if (const auto refusal = publishRefusal(context.coverage, target->temp, total, info.st_size)) {
    context.coverage.releasePublish(target->temp);
    return writeJSONError(exchange, 409, *refusal);
  }
  const auto saved = publish(context, target->folderFd.get(), file->get(), target->tempName, name);
  if (!saved) {
    context.coverage.releasePublish(target->temp);
    return writeStoreError(exchange, saved.error(), 500, "server error");
  }
  context.coverage.covDrop(target->temp);
  context.coverage.releasePublish(target->temp);
  writeJSON(exchange, 200, JSON{{"saved", *saved}});
}

void handleUploadCancel(Exchange& exchange, const ServerContext& context) {
  const QueryValues& query = exchange.request().query;
  const std::string id = query.get("id");
  if (const auto folder = context.root.confine(query.get("path")); folder && validId(id)) {
    const std::string tempName = std::string(kUploadTempPrefix) + id;
    if (const auto folderFd = context.root.openFolder(*folder)) ::unlinkat(folderFd->get(), tempName.c_str(), 0);
    context.coverage.covDrop(joinPath(*folder, tempName));
  }
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

}  // namespace corvia::server
