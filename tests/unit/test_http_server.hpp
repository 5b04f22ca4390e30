// A small HTTP/1.1 server on 127.0.0.1 for tests of code that talks to an upstream: it records
// each request (plain or chunked body) and answers what the test's handler returns.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.hpp"
#include "common/http_client.hpp"

namespace corvia::fixtures {

// Runs a loopback HTTP server whose replies come from a handler supplied by the test. One thread
// accepts connections and starts a worker for each; the worker parses requests through a buffered
// Reader, records them, then sends the handler's text. A connection serves requests until the peer
// closes it or a read or send fails. The recorded requests and the list of open sockets are shared
// between threads under one mutex. Shutdown follows a fixed order: stop accepting, wake the
// workers, then join them.
struct SeenRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  // Borrows the lookup of HttpResponse, so request headers are matched by the same rules as
  // response headers.
  [[nodiscard]] std::string header(std::string_view name) const {
    HttpResponse asResponse;
    asResponse.headers = headers;
    return asResponse.header(name);
  }
};

// Content-Length is computed from the body, so the client knows where a reply ends on a reused
// connection. Each extra header must bring its own CRLF, because the blank line follows directly.
inline std::string reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" +
         std::string(body);
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the test process.
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Holds a slow reply open until the client hangs up (or the deadline passes).
inline void waitForHangUp(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char scratch[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd watch{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    // Polling in 100 ms steps lets the deadline be checked again. Bytes that still arrive are
    // thrown away; only end of stream or an error counts as a hang-up.
    if (::poll(&watch, 1, 100) > 0 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
      return;
    }
  }
}

// Buffered reading of one connection's requests.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Returns the text without its CRLF and leaves anything after it in the buffer for the next
  // read. Gives nullopt if the connection ends before a full line.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        auto text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // A size of 0 returns an empty string without touching the socket, so a request without a body
  // does not block.
  std::optional<std::string> take(std::size_t size) {
    while (buffer_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    auto bytes = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return bytes;
  }

  std::optional<SeenRequest> request() {
    const auto start = line();
    if (!start) return std::nullopt;
    SeenRequest seen;
    seen.method = start->substr(0, start->find(' '));
    // For "GET /hello HTTP/1.1" the method has 3 characters and the last space is at 10, so 10 - 3
    // - 1 = 6 characters from index 4 give "/hello".
    seen.target = start->substr(seen.method.size() + 1, start->rfind(' ') - seen.method.size() - 1);
    for (auto header = line(); header && !header->empty(); header = line()) {
      const auto colon = header->find(':');
      // Expects "Name: value" with one space after the colon; the 2 skips both.
      seen.headers.emplace_back(header->substr(0, colon), header->substr(colon + 2));
    }
    const auto body = seen.header("Transfer-Encoding") == "chunked" ? chunkedBody()
                                                                    : take(contentLength(seen));
    if (!body) return std::nullopt;
    seen.body = *body;
    return seen;
  }

 private:
  static std::size_t contentLength(const SeenRequest& seen) {
    const auto text = seen.header("Content-Length");
    return text.empty() ? 0 : std::stoul(text);
  }

  std::optional<std::string> chunkedBody() {
    std::string body;
    for (;;) {
      const auto sizeLine = line();
      if (!sizeLine) return std::nullopt;
      // Chunk sizes are hexadecimal: "186a0" means 100000 bytes.
      const auto size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        // Trailer lines and the closing blank line must be consumed, or they would be read as the
        // start of the next request.
        for (auto trailer = line(); trailer && !trailer->empty(); trailer = line()) {
        }
        return body;
      }
      const auto piece = take(size);
      // The extra line() removes the CRLF that follows the data of each chunk.
      if (!piece || !line()) return std::nullopt;
      body += *piece;
    }
  }

  bool fill() {
    char chunk[4096];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// Answers each request with what the handler returns; a handler may also write to the socket
// itself and return nothing.
class TestServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&, int fd)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listener and the other members at once.
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }

  ~TestServer() {
    // Set before the shutdown wakes accept4, so the loop sees the flag and ends instead of trying
    // again.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Once the acceptor has ended, no worker or socket can be added behind the steps below.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers that are blocked reading from a connection the client keeps open.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Destroying the jthreads joins them. The lock has to be released by now, because each worker
    // takes it on its way out.
    workers_.clear();
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // Held while the socket is listed and its worker started, so the worker cannot remove the
      // entry before it exists.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    Reader reader(fd.get());
    while (auto seen = reader.request()) {
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply goes out, so a test that has its response will find the request
        // here.
        seen_.push_back(*seen);
      }
      // The handler runs without the lock, so a slow one does not hold up requests() or other
      // connections.
      if (!sendAll(fd.get(), handler_(*seen, fd.get()))) break;
    }
    std::lock_guard lock(mutex_);
    // Removed while this function still owns the descriptor, so the destructor cannot shut down a
    // number that has since been closed and reused.
    std::erase(open_, fd.get());
  }

  Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace corvia::fixtures
