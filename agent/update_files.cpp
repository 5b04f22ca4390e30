// Hashing and copying for the updater, over POSIX calls with Go-shaped error texts.
#include "agent/update_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/handles.hpp"

namespace corvia::agent {
namespace {

namespace fs = std::filesystem;

// Hashes files and copies files or whole trees, passing data through one fixed-size buffer so that
// memory use does not grow with file size. fileSHA256 and copyFile share the same path:
// openForReading admits regular files, and readPieces feeds each block to a callback that hashes
// or writes it. copyDir checks its source and lets copyTree recurse, and rollbackFromBackup is a
// removal followed by copyDir. Nothing is undone on failure, so a failed copy leaves its partial
// result in place.
constexpr std::size_t kCopyBlock = 256 * 1024;
constexpr mode_t kDirMode = 0755;

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Takes the error number as an argument, so it is read from errno before the string building here
// can change it.
std::unexpected<Error> pathError(std::string_view op, const fs::path& path, int err) {
  return fail(std::string(op) + " " + path.string() + ": " + errnoText(err));
}

Result<UniqueFd> openForReading(const fs::path& path) {
  // Non-blocking, so that a FIFO in the tree is refused below instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  struct stat info {};
  // Checks the descriptor rather than the path, so the file tested is the very one that is read. A
  // directory can also be opened read-only and is turned away here.
  if (::fstat(fd.get(), &info) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return fail(path.string() + " is not a regular file");
  return fd;
}

// Calls `take` with each piece of the file until the end, an error, or `take` failing.
template <class Take>
Status readPieces(const UniqueFd& fd, const fs::path& path, Take&& take) {
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const auto got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that interrupts the call before any data arrives is no error; the read is simply
      // repeated.
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (got == 0) return {};
    if (auto taken = take(buffer.data(), static_cast<std::size_t>(got)); !taken) return taken;
  }
}

// Entry names of a directory in byte order, as Go's filepath.Walk visits them.
Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // A failed increment also makes the iterator equal to the end, so ec has to be looked at after
  // the loop to tell an error from a complete listing. The names are collected first, which closes
  // this directory before copyTree descends.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail("open " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

Status copyTree(const fs::path& source, const fs::path& destination) {
  const auto names = sortedNames(source);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const fs::path from = source / name;
    const fs::path to = destination / name;
    struct stat info {};
    // lstat keeps the walk from descending through links, so a link cycle cannot trap it. A link
    // to a file is copied as that file's contents; a link to a directory reaches copyFile, which
    // refuses it and ends the copy.
    if (::lstat(from.c_str(), &info) != 0) return pathError("lstat", from, errno);
    if (!S_ISDIR(info.st_mode)) {
      if (auto copied = copyFile(from, to); !copied) return copied;
      continue;
    }
    // Made before descending, so that empty directories are reproduced as well; copyFile would
    // create only the parents of files.
    if (auto made = makeDirs(to, kDirMode); !made) return made;
    if (auto copied = copyTree(from, to); !copied) return copied;
  }
  return {};
}

}  // namespace

Status writeAll(int fd, const fs::path& path, std::string_view data) {
  // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round offers the
  // remaining 6. Empty data succeeds without a call.
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> fileSHA256(const fs::path& file) {
  auto fd = openForReading(file);
  if (!fd) return std::unexpected(fd.error());
  const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start");
  const auto hashed = readPieces(*fd, file, [&](const char* data, std::size_t size) -> Status {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) return fail("sha256: cannot update");
    return {};
  });
  if (!hashed) return std::unexpected(hashed.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return fail("sha256: cannot finish");
  // SHA-256 yields 32 bytes, hence 64 hexadecimal digits; size limits the encoding to the filled
  // part of the larger buffer. An empty file gives the hash of no input, not an error.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Status copyFile(const fs::path& source, const fs::path& destination) {
  // The source is opened before the destination is truncated, so a missing or unsuitable source
  // leaves an existing destination as it was.
  auto in = openForReading(source);
  if (!in) return std::unexpected(in.error());
  (void)makeDirs(destination.parent_path(), kDirMode);
  const UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return pathError("open", destination, errno);
  return readPieces(*in, source, [&](const char* data, std::size_t size) {
    return writeAll(out.get(), destination, std::string_view(data, size));
  });
}

Status copyDir(const fs::path& source, const fs::path& destination) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    return std::unexpected(pathError("stat", source, errno).error().wrap("stat src"));
  }
  if (!S_ISDIR(info.st_mode)) return fail(source.string() + " is not a directory");
  (void)makeDirs(destination, kDirMode);
  return copyTree(source, destination);
}

Status rollbackFromBackup(const fs::path& backup, const fs::path& flaskDir) {
  struct stat info {};
  // The backup must be found before anything is deleted; otherwise a wrong path would cost the
  // application directory with nothing to restore.
  if (::stat(backup.c_str(), &info) != 0) {
    return std::unexpected(pathError("stat", backup, errno).error().wrap("backup dir not found"));
  }
  std::error_code ignored;
  // copyDir leaves files that only the destination has, so without this removal files added by the
  // failed release would survive the rollback.
  fs::remove_all(flaskDir, ignored);
  return copyDir(backup, flaskDir);
}

std::string backupName(const std::tm& localTime) {
  char stamp[32];
  // The fixed-width fields make names sort by local time. Two backups within the same second get
  // the same name.
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &localTime);
  return std::string("backup_") + stamp;
}

}  // namespace corvia::agent
