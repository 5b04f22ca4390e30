/*
 * Runs a blocking HTTP server with one detached thread per connection. serveForever binds the
 * socket, publishes the port and loops on accept; each accepted descriptor goes to serve, which
 * reads one request, passes it to the shared handler, sends the reply and closes the descriptor.
 * The handler can run on several threads at once, so it must guard its own shared state. A request
 * that cannot be read gets no reply, just a closed connection.
 */
#include "tiny_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace corvia::testpeer {
namespace {

// In bytes (1048576); checked against both the declared body length and the data buffered while a
// request is still incomplete.
constexpr std::size_t kMaxRequest = 1 << 20;

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // One send may take only part of the data, so the loop resumes from `sent`. MSG_NOSIGNAL turns
    // a vanished client into an error return instead of a SIGPIPE that would end the process.
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Request> readRequest(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t headerEnd = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const auto at = data.find("Content-Length:");
        const auto lower = data.find("content-length:");
        const auto found = at < headerEnd ? at : lower;
        // npos is larger than headerEnd, so a missing header leaves length at 0. The 15 skips the
        // name and its colon; strtoul skips the space after them.
        if (found < headerEnd) length = std::strtoul(data.c_str() + found + 15, nullptr, 10);
        if (length > kMaxRequest) return std::nullopt;
      }
    }
    // With headerEnd at 60 and a length of 5, the request is complete at 69 bytes: 60, the 4-byte
    // separator, then the body.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    if (data.size() > kMaxRequest) return std::nullopt;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  const auto firstSpace = data.find(' ');
  const auto secondSpace = data.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
  request.method = data.substr(0, firstSpace);
  request.path = data.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  request.body = data.substr(headerEnd + 4, length);
  return request;
}

void serve(int fd, const Handler& handler) {
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (auto request = readRequest(fd)) {
    Reply reply;
    if (request->method == "OPTIONS") {
      reply.status = 204;
    } else {
      try {
        reply = handler(*request);
      } catch (const std::exception& e) {
        reply = {500, std::string("{\"error\":\"") + e.what() + "\"}"};
      }
    }
    sendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
                    "Access-Control-Allow-Private-Network: true\r\nConnection: close\r\n\r\n" +
                    reply.body);
  }
  ::close(fd);
}

}  // namespace

void serveForever(const std::string& host, int port, const std::string& portFile, const Handler& handler) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  if (!portFile.empty()) {
    const std::string temporary = portFile + ".tmp";
    // Written aside and then renamed, so that a process polling portFile does not read it half
    // written; the socket is already listening by now.
    std::ofstream(temporary) << ntohs(address.sin_port) << "\n";
    std::rename(temporary.c_str(), portFile.c_str());
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The detached threads may keep a reference to the handler because this function never
    // returns.
    if (fd >= 0) std::thread(serve, fd, std::cref(handler)).detach();
  }
}

}  // namespace corvia::testpeer
