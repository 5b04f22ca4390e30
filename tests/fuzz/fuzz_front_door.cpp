// libFuzzer target: any bytes a client sends reach the handler or an error reply, never a crash
// or a leak, and every reply the front door writes carries exactly the body length it announces.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "launcher/server/http/exchange.hpp"
#include "launcher/server/http/reply.hpp"

namespace {

using corvia::server::Exchange;

// Larger inputs would not fit the socket pair's buffer, which the target fills before serving.
constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void finding(std::string_view what, std::string_view output) {
  std::fprintf(stderr, "%.*s in:\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(std::min<std::size_t>(output.size(), 2000)), output.data());
  std::abort();
}

// Reads the body, then answers with an empty 200 (so HEAD and GET replies look alike) that
// names the body's length. A body that cannot be read makes it throw, except for HEAD, whose
// error reply would announce a body it does not carry.
void drain(Exchange& exchange) {
  char buffer[4096];
  std::size_t total = 0;
  for (;;) {
    const auto got = exchange.readSome(buffer);
    if (!got && exchange.request().method == "HEAD") break;
    if (!got) throw std::runtime_error(got.error().message);
    if (*got == 0) break;
    total += *got;
  }
  corvia::server::writeBody(exchange, {200, {{"X-Body-Bytes", std::to_string(total)}}}, "");
}

std::size_t announcedLength(std::string_view head) {
  const auto found = head.find("\r\nContent-Length: ");
  if (found == std::string_view::npos) return 0;
  return std::strtoull(std::string(head.substr(found + 18, 20)).c_str(), nullptr, 10);
}

// The output must be whole replies, each body exactly as long as its head says.
void checkFraming(std::string_view output) {
  const std::string_view all = output;
  while (!output.empty()) {
    if (!output.starts_with("HTTP/1.1 ")) finding("a reply that does not start with a status line", all);
    const auto headEnd = output.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) finding("a reply head without its end", all);
    const std::size_t length = announcedLength(output.substr(0, headEnd + 2));
    if (output.size() - headEnd - 4 < length) finding("a body shorter than announced", all);
    output.remove_prefix(headEnd + 4 + length);
  }
}

std::string readAll(int fd) {
  std::string output;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  const corvia::UniqueFd client(ends[0]);
  corvia::UniqueFd server(ends[1]);
  const int room = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (::write(client.get(), data, size) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(client.get(), SHUT_WR);
  ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
  corvia::server::ServerLimits limits;
  limits.stallTimeout = std::chrono::seconds(1);
  // The whole input is there and ends, so nothing ever waits for a deadline.
  while (corvia::server::serveRequests(server.get(), drain, limits,
                                       corvia::server::Clock::now() + std::chrono::seconds(1))) {
  }
  server.reset();
  checkFraming(readAll(client.get()));
  return 0;
}
