// Small file helpers over POSIX calls, with Go-shaped error texts ("open <path>: <cause>").
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/handles.hpp"
#include "common/text.hpp"

namespace corvia {
namespace {

std::unexpected<Error> pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return fail(std::string(op) + " " + path.string() + ": " + errnoText(err));
}

Result<UniqueFd> openFile(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
  return UniqueFd(fd);
}

Status writeAll(const UniqueFd& fd, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    const auto written = ::write(fd.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string readTrim(const std::filesystem::path& path) {
  return trimSpace(readFile(path).value_or(""));
}

Result<std::string> readFile(const std::filesystem::path& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  // The umask may have narrowed a new file and an existing one keeps its old mode.
  if (::fchmod(fd->get(), mode) != 0) return pathError("chmod", path, errno);
  return writeAll(*fd, path, data);
}

Status overwriteFile(const std::filesystem::path& path, std::string_view data, mode_t modeIfCreated) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, modeIfCreated);
  if (!fd) return std::unexpected(fd.error());
  return writeAll(*fd, path, data);
}

Status appendFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return std::unexpected(fd.error());
  return writeAll(*fd, path, data);
}

// Like Go's os.MkdirAll: an existing directory (or a link to one) is success, anything else in
// the way fails with "not a directory".
Status makeDirs(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  const auto trimmed = path.has_filename() ? path : path.parent_path();
  const auto parent = trimmed.parent_path();
  if (!parent.empty() && parent != trimmed) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (isDirectory(path)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

// strerror_r's text with the first letter lowered as Go's syscall.Errno prints it
// ("no such file or directory").
std::string errnoText(int err) {
  char buffer[256];
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace corvia
