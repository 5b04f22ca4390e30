// HTTP/1.1 over one connection: Beast parses requests, replies go out with sendmsg/sendfile.
#include "launcher/server/http/exchange.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <vector>

#include "common/text.hpp"
#include "launcher/server/http/http_range.hpp"
#include "launcher/server/http/reply.hpp"
#include "launcher/server/http/socket_stream.hpp"

namespace corvia::server {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How long and how much unread input is drained before a connection closes after its reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// A next request that follows at once (a page's assets) is served by the same thread, sparing
// the hand-off to the hub and back.
constexpr auto kWarmWait = std::chrono::milliseconds(5);

bool sameName(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }

std::string reasonPhrase(int status) {
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

// The status line and header block of every reply, so that the framing headers are always
// derived from what the caller will send.
std::string replyHead(const ResponseHead& head, std::optional<std::uint64_t> contentLength, bool close) {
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
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// Closing a TCP socket with input still unread sends a reset, which can destroy the reply
// before the client has read it; so the client gets a moment to finish sending and read.
void lingerClose(SocketStream& stream) {
  ::shutdown(stream.fd(), SHUT_WR);
  stream.setReadDeadline(Clock::now() + kLingerTime);
  std::vector<char> scratch(kReadChunk);
  beast::error_code ec;
  for (std::size_t drained = 0; drained < kLingerBytes && !ec;) drained += stream.receive(scratch, ec);
}

// A plain-text error for a request that never reached a handler; the connection closes after it.
void sendFrontDoorError(SocketStream& stream, int status, std::string_view message) {
  const ResponseHead head{status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}};
  const std::string body = std::string(message) + "\n";
  const std::string text = replyHead(head, body.size(), true);
  const std::string_view pieces[] = {text, body};
  if (stream.sendAll(pieces)) lingerClose(stream);
}

class BeastExchange final : public Exchange {
 public:
  BeastExchange(SocketStream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                Request request)
      : stream_(stream), buffer_(buffer), parser_(parser), request_(std::move(request)),
        headOnly_(request_.method == "HEAD") {
    if (const auto length = parser_.content_length(); length && !parser_.is_done()) rawRemaining_ = *length;
  }

  const Request& request() const override { return request_; }

  Result<std::size_t> readSome(std::span<char> buffer) override {
    if (!continueSent_ && !started_ && sameName(request_.header("Expect"), "100-continue")) {
      continueSent_ = true;
      const std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!send(std::span(&line, 1))) return fail("read body: connection closed");
    }
    if (rawRemaining_) return readRaw(buffer);
    while (!parser_.is_done()) {
      parser_.get().body().data = buffer.data();
      parser_.get().body().size = buffer.size();
      beast::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read body: " + ec.message());
      const std::size_t got = buffer.size() - parser_.get().body().size;
      if (got > 0) return got;
    }
    return 0;
  }

  std::optional<std::uint64_t> contentLength() const override {
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  bool start(const ResponseHead& head, std::optional<std::uint64_t> contentLength) override {
    started_ = true;
    chunked_ = !contentLength.has_value();
    // A body the handler left unread would be parsed as the next request.
    closeAfter_ = !bodyDone() || !parser_.keep_alive();
    const std::string text = replyHead(head, contentLength, closeAfter_);
    const std::string_view piece = text;
    return send(std::span(&piece, 1));
  }

  bool write(std::span<const std::string_view> pieces) override {
    if (!alive_) return false;
    if (headOnly_) return true;
    if (!chunked_) return send(pieces);
    std::uint64_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    if (total == 0) return true;
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(total));
    std::vector<std::string_view> framed;
    framed.reserve(pieces.size() + 2);
    framed.emplace_back(size, static_cast<std::size_t>(n));
    framed.insert(framed.end(), pieces.begin(), pieces.end());
    framed.emplace_back("\r\n");
    return send(framed);
  }

  bool sendFile(int file, std::uint64_t offset, std::uint64_t length) override {
    if (!alive_) return false;
    if (headOnly_) return true;
    // A file that shrank cannot honour its announced length: the connection is dropped.
    return settle(stream_.sendFile(file, offset, length));
  }

  bool finish() override {
    if (!alive_) return false;
    finished_ = true;
    if (!chunked_ || headOnly_) return true;
    const std::string_view last = "0\r\n\r\n";
    return send(std::span(&last, 1));
  }

  void abort() override {
    alive_ = false;
    ::shutdown(stream_.fd(), SHUT_RDWR);
  }

  bool waitClientGone(std::chrono::milliseconds timeout) override {
    pollfd p{stream_.fd(), POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  [[nodiscard]] bool started() const { return started_; }

  // Whether a whole reply went out.
  [[nodiscard]] bool complete() const { return started_ && alive_ && (!chunked_ || finished_ || headOnly_); }
  // Whether the connection can carry another request.
  [[nodiscard]] bool reusable() const { return complete() && !closeAfter_; }

 private:
  bool send(std::span<const std::string_view> pieces) { return alive_ && settle(stream_.sendAll(pieces)); }

  // A failed or stalled write ends the connection for good, so that a handler waiting for
  // the client to leave (waitClientGone) sees it gone.
  bool settle(bool sent) {
    if (!sent) abort();
    return sent;
  }

  bool bodyDone() const { return rawRemaining_ ? *rawRemaining_ == 0 : parser_.is_done(); }

  // A body of known length goes straight from the socket into the caller's buffer, sparing
  // the parser's copy; only bytes that arrived with the header pass through Beast's buffer.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *rawRemaining_));
    if (want == 0) return 0;
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = net::buffer_copy(net::buffer(buffer.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      beast::error_code ec;
      got = stream_.receive(buffer.first(want), ec);
      if (ec == net::error::eof) return fail("read body: unexpected end of body");
      if (ec) return fail("read body: " + ec.message());
    }
    *rawRemaining_ -= got;
    return got;
  }

  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  Request request_;
  bool headOnly_;
  bool started_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool alive_ = true;
  bool closeAfter_ = false;
  bool continueSent_ = false;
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
  const auto question = target.find('?');
  auto path = percentDecode(target.substr(0, question), false);
  if (!path || !path->starts_with('/')) return std::nullopt;
  request.path = std::move(*path);
  if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
  request.query = QueryValues::parse(request.rawQuery);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Silence for what only a vanished or too slow client causes; an answer for what it sent wrong.
// A request line too long counts against the head like any field: 431 as well.
void answerHeadError(SocketStream& stream, const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow || ec == net::error::message_size) {
    return sendFrontDoorError(stream, 431, "request header fields too large");
  }
  const bool parseError = ec.category() == http::make_error_code(http::error::bad_target).category();
  if (parseError && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    sendFrontDoorError(stream, 400, "bad request");
  }
}

// False when the handler threw: a reply already under way is cut, otherwise a 500 goes out.
bool runHandler(const Handler& handler, BeastExchange& exchange) {
  try {
    handler(exchange);
    return true;
  } catch (...) {
    if (exchange.started()) {
      exchange.abort();
    } else {
      writeError(exchange, 500, "internal server error");
    }
    return false;
  }
}

// One request and its reply; true when the connection may carry another.
bool serveOne(SocketStream& stream, beast::flat_buffer& buffer, const Handler& handler, const ServerLimits& limits,
              Clock::time_point headDeadline) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headBytes));
  parser.body_limit(boost::none);
  beast::error_code ec;
  // Beast limits the request line and each batch of fields, not the head as a whole.
  stream.setReadBudget(limits.headBytes - buffer.size());
  stream.setReadDeadline(headDeadline);
  http::read_header(stream, buffer, parser, ec);
  stream.setReadDeadline(std::nullopt);
  stream.setReadBudget(std::nullopt);
  if (ec) {
    answerHeadError(stream, ec);
    return false;
  }
  auto request = requestFrom(parser);
  if (!request) {
    sendFrontDoorError(stream, 400, "bad request");
    return false;
  }
  BeastExchange exchange(stream, buffer, parser, std::move(*request));
  if (runHandler(handler, exchange) && exchange.reusable()) return true;
  if (exchange.complete()) lingerClose(stream);
  return false;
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
    if (body.size() > limit) return fail("read body: request body too large");
  }
}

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

bool serveRequests(int connection, const Handler& handler, const ServerLimits& limits,
                   Clock::time_point headDeadline) {
  try {
    SocketStream stream(connection, limits.stallTimeout);
    // No larger than a head: chunk headers and trailers, which no head limit covers, cannot
    // grow it either.
    beast::flat_buffer buffer(limits.headBytes);
    // Beast sizes each socket read by the buffer's free space: without room, bodies trickle in
    // 512 bytes at a time.
    buffer.reserve(std::min(kReadChunk, limits.headBytes));
    for (;;) {
      if (!serveOne(stream, buffer, handler, limits, headDeadline)) return false;
      // Nothing buffered: the next request may take its time, watched by the caller.
      if (buffer.size() == 0 && !stream.readableWithin(kWarmWait)) return true;
      headDeadline = Clock::now() + limits.headTimeout;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace corvia::server
