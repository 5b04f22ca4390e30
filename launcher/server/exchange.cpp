// HTTP/1.1 over one connection: Beast parses requests, replies go out with sendmsg/sendfile.
#include "launcher/server/exchange.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/text.hpp"
#include "launcher/server/http_range.hpp"

namespace corvia::server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Serves one client connection, request after request. serveConnection reads a header, turns it
// into a Request and hands the handler a BeastExchange, through which the handler reads the body,
// calls start, sends data with write or sendFile, and calls finish. The first failed send clears
// alive_, and later sends then return false without touching the socket. After the handler
// returns, reusable decides whether the loop may read another request from the same socket and
// buffer.
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

bool sameName(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }

// Sends every byte of the pieces; false once the peer is gone.
bool sendAll(int fd, std::span<const std::string_view> pieces) {
  // A private copy of the pieces, because a partial send moves the start of an entry forward.
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto piece : pieces) {
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr message{};
    message.msg_iov = iov.data() + first;
    message.msg_iovlen = iov.size() - first;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the whole process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part. With pieces of 10 and 20 bytes and 15 sent, the first is
    // passed over, the second starts 5 bytes further on, and the next round sends its remaining
    // 15.
    auto left = static_cast<std::size_t>(sent);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::string reasonPhrase(int status) {
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

// Holds references to the socket, buffer and parser of serveConnection's current round, so it must
// not outlive that round.
class BeastExchange final : public Exchange {
 public:
  BeastExchange(net::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                http::request_parser<http::buffer_body>& parser, Request request)
      : socket_(socket), buffer_(buffer), parser_(parser), request_(std::move(request)),
        headOnly_(request_.method == "HEAD") {
    // With a known length the body bypasses the parser and is counted here. Chunked bodies leave
    // this unset and go through the parser.
    if (const auto length = parser_.content_length(); length && !parser_.is_done()) rawRemaining_ = *length;
  }

  const Request& request() const override { return request_; }

  Result<std::size_t> readSome(std::span<char> buffer) override {
    // The go-ahead is sent at the first read, so a handler that refuses a request without reading
    // does not invite the upload. Once the reply has started, an interim response would land in
    // the middle of it.
    if (!continueSent_ && !started_ && sameName(request_.header("Expect"), "100-continue")) {
      continueSent_ = true;
      const std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(fd(), std::span(&line, 1))) return fail("read body: connection closed");
    }
    if (rawRemaining_) return readRaw(buffer);
    while (!parser_.is_done()) {
      parser_.get().body().data = buffer.data();
      parser_.get().body().size = buffer.size();
      beast::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      // need_buffer only says that the caller's buffer is full, which is the normal way for a read
      // to end.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read body: " + ec.message());
      // The parser lowers size to the room still free: a 4096-byte buffer with 1000 left received
      // 3096 bytes.
      const std::size_t got = buffer.size() - parser_.get().body().size;
      // Zero means the end of the body to callers, so a round that yielded only chunk framing
      // reads on instead of returning.
      if (got > 0) return got;
    }
    return 0;
  }

  std::optional<std::uint64_t> contentLength() const override {
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  bool start(const ResponseHead& head, std::optional<std::uint64_t> contentLength) override {
    // From here on, readSome no longer sends the 100 Continue line.
    started_ = true;
    chunked_ = !contentLength.has_value();
    // A body the handler left unread would be parsed as the next request.
    closeAfter_ = !bodyDone() || !parser_.keep_alive();
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " " + reasonPhrase(head.status) + "\r\n";
    text += "Date: " + formatHTTPDate(std::time(nullptr)) + "\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    if (contentLength) {
      // 204 and 304 replies never carry a body, so they announce no length either.
      if (head.status != 204 && head.status != 304) {
        text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
      }
    } else {
      text += "Transfer-Encoding: chunked\r\n";
    }
    if (closeAfter_) text += "Connection: close\r\n";
    text += "\r\n";
    const std::string_view piece = text;
    return alive_ = sendAll(fd(), std::span(&piece, 1));
  }

  bool write(std::span<const std::string_view> pieces) override {
    if (!alive_) return false;
    // HEAD replies carry no body; reporting success lets handlers run the same code as for GET.
    if (headOnly_) return true;
    if (!chunked_) return alive_ = sendAll(fd(), pieces);
    std::uint64_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    // An empty chunk is what ends a chunked body, so writing nothing must send nothing.
    if (total == 0) return true;
    char size[32];
    // The size line is in hexadecimal and covers all pieces together: 10 and 20 bytes make one
    // chunk headed 1e.
    const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(total));
    std::vector<std::string_view> framed;
    framed.reserve(pieces.size() + 2);
    framed.emplace_back(size, static_cast<std::size_t>(n));
    framed.insert(framed.end(), pieces.begin(), pieces.end());
    framed.emplace_back("\r\n");
    return alive_ = sendAll(fd(), framed);
  }

  bool sendFile(int file, std::uint64_t offset, std::uint64_t length) override {
    if (!alive_) return false;
    if (headOnly_) return true;
    // sendfile advances position itself and leaves the file's own offset alone, so the loop only
    // has to count length down.
    auto position = static_cast<off_t>(offset);
    while (length > 0) {
      const ssize_t sent = ::sendfile(fd(), file, &position, std::min<std::uint64_t>(length, 1 << 30));
      if (sent < 0 && errno == EINTR) continue;
      // A file that shrank mid-send cannot honour its announced length: drop the connection.
      if (sent <= 0) return alive_ = false;
      length -= static_cast<std::uint64_t>(sent);
    }
    return true;
  }

  bool finish() override {
    if (!alive_) return false;
    finished_ = true;
    // Only a chunked body needs an end marker; a reply with a length ends by its byte count.
    if (!chunked_ || headOnly_) return true;
    const std::string_view last = "0\r\n\r\n";
    return alive_ = sendAll(fd(), std::span(&last, 1));
  }

  void abort() override {
    // Cleared so that reusable refuses the connection. The socket is only shut down here and stays
    // open until serveConnection lets go of it.
    alive_ = false;
    ::shutdown(fd(), SHUT_RDWR);
  }

  bool waitClientGone(std::chrono::milliseconds timeout) override {
    // No POLLIN is asked for, so a further request that is already waiting does not wake the poll.
    // A client that closes just its sending side counts as gone too.
    pollfd p{fd(), POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // Whether the connection can carry another request.
  bool reusable() const {
    // A chunked reply that was never finished leaves the client waiting for more chunks, so
    // another reply on the same connection would be read as part of it.
    return started_ && alive_ && !closeAfter_ && (!chunked_ || finished_ || headOnly_);
  }

 private:
  int fd() { return socket_.native_handle(); }

  // Raw reads go past the parser, whose is_done would stay false, so the counter decides whenever
  // it is set.
  bool bodyDone() const { return rawRemaining_ ? *rawRemaining_ == 0 : parser_.is_done(); }

  // A body of known length goes straight from the socket into the caller's buffer, sparing
  // the parser's copy; only bytes that arrived with the header pass through Beast's buffer.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    // Never asks for more than the body has left, so bytes of a following request stay where they
    // are.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *rawRemaining_));
    if (want == 0) return 0;
    std::size_t got = 0;
    // With a length of 100 and 30 body bytes that came with the header, the first call returns at
    // most those 30 and later calls take the other 70 from the socket.
    if (buffer_.size() > 0) {
      got = net::buffer_copy(net::buffer(buffer.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      ssize_t received = 0;
      do {
        received = ::recv(fd(), buffer.data(), want, 0);
      } while (received < 0 && errno == EINTR);
      if (received < 0) return fail("read body: " + std::string(std::strerror(errno)));
      // The peer closed before the announced length; returning 0 would pass a cut-off body as
      // complete.
      if (received == 0) return fail("read body: unexpected end of body");
      got = static_cast<std::size_t>(received);
    }
    *rawRemaining_ -= got;
    return got;
  }

  net::ip::tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  Request request_;
  // Initialized from request_, so it has to stay declared after it.
  bool headOnly_;
  bool started_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool alive_ = true;
  bool closeAfter_ = false;
  bool continueSent_ = false;
  // Body bytes not yet handed out; unset when the parser keeps track of the body.
  std::optional<std::uint64_t> rawRemaining_;
};

// Origin-form targets only; an absolute-form target keeps just its path and query.
std::optional<Request> requestFrom(const http::request_parser<http::buffer_body>& parser) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  // Split before decoding, so an encoded %3F stays part of the path and does not start a query.
  const auto question = target.find('?');
  auto path = percentDecode(target.substr(0, question), false);
  // Also turns away targets without a leading slash, such as the * of OPTIONS; the caller answers
  // these with 400.
  if (!path || !path->starts_with('/')) return std::nullopt;
  request.path = std::move(*path);
  if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
  request.query = QueryValues::parse(request.rawQuery);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

void sendBadRequest(int fd) {
  const std::string_view reply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 12\r\n\r\n400 Bad Request";
  sendAll(fd, std::span(&reply, 1));
}

}  // namespace

Result<std::string> Exchange::readBody(std::size_t limit) {
  std::string body;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto got = readSome(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    body.append(chunk.data(), *got);
    // Checked after appending, so at most one chunk beyond the limit is ever held. A body of
    // exactly limit bytes passes.
    if (body.size() > limit) return fail("read body: request body too large");
  }
}

// The first match wins. A missing header and an empty one both give an empty string; hasHeader
// tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& field : headers) {
    if (sameName(field.first, name)) return true;
  }
  return false;
}

void ResponseHead::set(std::string_view name, std::string value) {
  // Drops every field of that name in any case first, so exactly one remains afterwards.
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void ResponseHead::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& field) { return sameName(field.first, name); });
}

std::string ResponseHead::get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

void serveConnection(UniqueFd connection, const Handler& handler) {
  // Only blocking calls are made, so one context serves every connection thread. It is
  // never destroyed: detached connection threads may still close sockets at exit.
  static net::io_context& context = *new net::io_context;
  beast::error_code ec;
  net::ip::tcp::socket socket(context);
  socket.assign(net::ip::tcp::v4(), connection.release(), ec);
  if (ec) return;
  // Replies are written whole, so Nagle would only hold each one back for a delayed ACK.
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  // Lives across requests because a read can already bring in the start of the next one.
  beast::flat_buffer buffer;
  // Beast sizes each socket read by the buffer's free space: without room, bodies trickle in
  // 512 bytes at a time.
  buffer.reserve(kReadChunk);
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Beast's default limit would refuse large uploads; readBody applies the limit of each handler
    // that collects a body in memory.
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      // A client that closes or resets the connection gets no answer; other errors, such as a
      // malformed or oversized header, get a 400.
      if (ec != http::error::end_of_stream && ec != net::error::eof &&
          ec != net::error::connection_reset) {
        sendBadRequest(socket.native_handle());
      }
      return;
    }
    auto request = requestFrom(parser);
    if (!request) {
      sendBadRequest(socket.native_handle());
      return;
    }
    BeastExchange exchange(socket, buffer, parser, std::move(*request));
    handler(exchange);
    if (!exchange.reusable()) return;
  }
}

}  // namespace corvia::server
