// The agent's output: pipe, reader thread, rotation.
#include "launcher/agent_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/files.hpp"

namespace corvia::launcher {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Room for a burst while the reader is writing (Linux lets a pipe grow to 1 MiB unprivileged).
constexpr int kPipeSize = 1 << 20;

UniqueFd openEmptied(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
}

// Pipe ends with close-on-exec (spawnProcess places the write end on the agent's 1 and 2).
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  for (const int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t cap)
    : path_(std::move(path)), cap_(std::max<std::uint64_t>(cap, 1)) {
  std::error_code ec;
  std::filesystem::remove(path_.string() + ".1", ec);
  file_ = openEmptied(path_);
}

void RotatingFile::rotate() {
  std::error_code ec;
  std::filesystem::rename(path_, path_.string() + ".1", ec);
  UniqueFd fresh = openEmptied(path_);
  if (!fresh) return;  // keep writing to the old file rather than lose output
  file_ = std::move(fresh);
  size_ = 0;
}

void RotatingFile::writeOut(std::string_view data) {
  if (lost_ > 0) {
    const std::uint64_t lost = std::exchange(lost_, 0);
    writeOut("[launcher] " + std::to_string(lost) + " bytes of agent output lost: " + lostCause_ + "\n");
  }
  while (!data.empty()) {
    const ssize_t wrote = ::write(file_.get(), data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      lost_ += data.size();
      lostCause_ = wrote < 0 ? errnoText(errno) : "nothing written";
      return;
    }
    size_ += static_cast<std::uint64_t>(wrote);
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void RotatingFile::append(std::string_view data) {
  if (!file_) return;
  while (size_ + data.size() > cap_) {
    const std::uint64_t room = cap_ > size_ ? cap_ - size_ : 0;
    const auto lineEnd = data.substr(0, static_cast<std::size_t>(room)).rfind('\n');
    if (lineEnd != std::string_view::npos) {
      writeOut(data.substr(0, lineEnd + 1));
      data.remove_prefix(lineEnd + 1);
    } else if (size_ == 0) {
      // One line longer than the cap: it is cut, not kept whole.
      writeOut(data.substr(0, static_cast<std::size_t>(room)));
      data.remove_prefix(static_cast<std::size_t>(room));
    }
    rotate();
    if (size_ != 0) break;  // no fresh file: append to the old one
  }
  writeOut(data);
}

AgentLogSink::AgentLogSink(const std::filesystem::path& path, std::uint64_t cap) : file_(path, cap) {
  if (!file_.valid() || !makePipe(readEnd_, writeEnd_) || !makePipe(wakeRead_, wakeWrite_)) {
    writeEnd_.reset();
    return;
  }
#ifdef F_SETPIPE_SZ
  ::fcntl(writeEnd_.get(), F_SETPIPE_SZ, kPipeSize);
#endif
  ::fcntl(readEnd_.get(), F_SETFL, O_NONBLOCK);
  reader_ = std::jthread([this] { drain(); });
}

AgentLogSink::~AgentLogSink() {
  if (!reader_.joinable()) return;
  const char wake = 1;
  while (::write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
}

void AgentLogSink::drain() {
  std::array<char, kReadSize> buffer;
  // The part of a line that has not ended yet: lines go to the file whole, so that rotation
  // cuts between them.
  std::string pending;
  std::array<pollfd, 2> watched{{{readEnd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}}};
  for (bool stopping = false;;) {
    if (!stopping && ::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    stopping = stopping || (watched[1].revents & POLLIN) != 0;
    const ssize_t got = ::read(readEnd_.get(), buffer.data(), buffer.size());
    if (got > 0) {
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      if (const auto lineEnd = pending.rfind('\n'); lineEnd != std::string::npos) {
        file_.append(std::string_view(pending).substr(0, lineEnd + 1));
        pending.erase(0, lineEnd + 1);
      }
      if (pending.size() > kReadSize) {
        file_.append(pending);  // a line longer than a read goes as it is
        pending.clear();
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Empty (EAGAIN) or no writer left (0): done once asked to stop.
    if (stopping) return file_.append(pending);
  }
}

}  // namespace corvia::launcher
