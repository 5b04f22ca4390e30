// The request front door: parsing and limits over a socket pair, deadlines and the connection
// cap on a real loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.hpp"
#include "common/text.hpp"
#include "launcher/server/http/connection_hub.hpp"
#include "launcher/server/http/exchange.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

using namespace std::chrono_literals;

// Tests an HTTP/1.1 server at two levels. serve() runs serveRequests on one end of a socket pair
// and plays the client on the other, while the ConnectionHub fixture runs serveListener on a
// loopback port. Both read raw bytes and split them with takeReplies, so the framing is checked
// along with the content. The client sockets of both carry this timeout, so a server that neither
// answers nor closes fails the test instead of hanging it.
constexpr auto kSafety = 20s;  // only a broken server makes a client wait this long

// --- the client side ----------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Splits the complete replies off the front of `text`, checking that each body has the length
// its head announces; what stays in `text` is the rest.
std::vector<Reply> takeReplies(std::string& text) {
  std::vector<Reply> replies;
  for (;;) {
    const auto headEnd = text.find("\r\n\r\n");
    // Text is erased only after a whole reply has been split off, so a caller can append more
    // bytes and call again. Bytes that do not begin a status line stop the loop too and stay
    // visible as the rest.
    if (!text.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return replies;
    Reply reply;
    // "HTTP/1.1 " takes nine characters, so the three digits start at index 9.
    reply.status = std::stoi(text.substr(9, 3));
    // The last header's line break begins at headEnd, so the position after it is headEnd + 2 and
    // ends the loop. With no headers, as in a bare 100 reply, the start is already there and the
    // loop does not run.
    for (auto line = text.find("\r\n") + 2; line < headEnd + 2;) {
      const auto end = text.find("\r\n", line);
      const auto colon = text.find(':', line);
      // Skips the colon and one space, so "Connection: close" gives "close". A repeated name
      // overwrites the earlier value.
      reply.headers[toLowerASCII(text.substr(line, colon - line))] = text.substr(colon + 2, end - colon - 2);
      line = end + 2;
    }
    // Where neither framing header follows, the reply ends with its head and later bytes count as
    // the next reply or the rest.
    std::size_t next = headEnd + 4;
    if (reply.headers.contains("content-length")) {
      const auto length = std::stoul(reply.headers["content-length"]);
      if (text.size() < next + length) return replies;
      reply.body = text.substr(next, length);
      next += length;
    } else if (reply.headers["transfer-encoding"] == "chunked") {
      // For "5\r\nhello\r\n" the size line ends at 1, the data starts at 3 and the next chunk at 1
      // + 2 + 5 + 2 = 10. The closing "0\r\n\r\n" passes through the same sums with size 0;
      // trailers are not expected from the server.
      for (;;) {
        const auto sizeEnd = text.find("\r\n", next);
        if (sizeEnd == std::string::npos) return replies;
        const auto size = std::stoul(text.substr(next, sizeEnd - next), nullptr, 16);
        if (text.size() < sizeEnd + 2 + size + 2) return replies;
        reply.body += text.substr(sizeEnd + 2, size);
        next = sizeEnd + 2 + size + 2;
        if (size == 0) break;
      }
    }
    text.erase(0, next);
    replies.push_back(std::move(reply));
  }
}

std::vector<int> statusesOf(const std::vector<Reply>& replies) {
  std::vector<int> statuses;
  for (const auto& reply : replies) statuses.push_back(reply.status);
  return statuses;
}

void setTimeout(int fd, std::chrono::seconds timeout) {
  const timeval value{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    // A send may take only part of the text. MSG_NOSIGNAL makes a closed peer an error return
    // instead of a signal that would end the test process.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close before it has read everything
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything until the server closes; a reset ends it as well.
std::string readUntilClosed(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      // These two errors mean that the receive timeout ran out, which is a failure; other errors,
      // such as a reset, count as a close.
      EXPECT_FALSE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the server never closed";
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A byte that arrives, or a timeout, gives false, so true also means that nothing was sent before
// the close.
bool closedByServer(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// --- handlers -------------------------------------------------------------------------------

// Answers 200 with "METHOD target body", or 400 with the error that ended the body.
void echo(Exchange& exchange) {
  // Accepts up to 1 MiB. A request without a body gives an empty string, which is why expected
  // replies such as "GET /1 " end in a space.
  const auto body = exchange.readBody(1 << 20);
  if (!body) return writeError(exchange, 400, body.error().message);
  writeBody(exchange, ResponseHead{200, {}}, exchange.request().method + " " + exchange.request().target + " " + *body);
}

// --- one connection over a socket pair ------------------------------------------------------

struct Served {
  std::vector<Reply> replies;
  std::string rest;  // bytes after the last complete reply
  // What serveRequests returned: whether the connection can carry another request.
  bool reusable = false;
};

struct Client {
  std::string input;
  // When true, the client shuts down its sending side and the server sees the end of input. When
  // false, it stays open and silent, so that the server's own limits have to act.
  bool closesAfterSending = true;
  std::chrono::milliseconds pace{};  // between single bytes; none: all at once
};

void sendPaced(int fd, std::string_view text, std::chrono::milliseconds pace) {
  if (pace.count() == 0) return sendText(fd, text);
  for (const char byte : text) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(pace);
  }
}

// Three threads take part: one serves, one writes and this one reads. Writing apart from reading
// keeps a long input and an early reply from blocking each other on full socket buffers.
Served serve(const Client& client, const Handler& handler, const ServerLimits& limits = {},
             std::chrono::milliseconds headWithin = 10s) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ADD_FAILURE() << "socketpair";
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  ::fcntl(theirs.get(), F_SETFL, O_NONBLOCK);
  setTimeout(ours.get(), std::chrono::duration_cast<std::chrono::seconds>(kSafety));
  // The server's end moves into the task, which makes the task its sole owner and needs a mutable
  // lambda to close it.
  auto reusable = std::async(std::launch::async, [&, server = std::move(theirs)]() mutable {
    const bool result = serveRequests(server.get(), handler, limits, Clock::now() + headWithin);
    // Closed explicitly because the lambda may live on inside the future after its call, while the
    // client reads until this close.
    server.reset();
    return result;
  });
  std::jthread writer([&] {
    sendPaced(ours.get(), client.input, client.pace);
    // Only the sending direction is shut, so replies can still be read.
    if (client.closesAfterSending) ::shutdown(ours.get(), SHUT_WR);
  });
  Served served;
  served.rest = readUntilClosed(ours.get());
  served.replies = takeReplies(served.rest);
  // Ends the server's wait for whatever a client still sends after a final reply.
  ::shutdown(ours.get(), SHUT_WR);
  served.reusable = reusable.get();
  return served;
}

// Extra header text must consist of whole lines with their line breaks, since the last "\r\n" here
// is the blank line that ends the head.
std::string getRequest(std::string_view target, std::string_view more = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(more) + "\r\n";
}

// Adds no length of its own: the caller's headers decide the framing, which lets cases state a
// wrong one.
std::string postRequest(std::string_view headers, std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Longer than 64 KiB, which is 65536 bytes, so one copy passes the limit by itself.
const std::string kLong(70000, 'a');

// A request head of exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  return start + std::string(size - start.size() - 4, 'b') + "\r\n\r\n";
}

std::string manyFields() {
  std::string fields;
  // Each field takes at least 53 bytes, so 2000 of them exceed 100000 in total although no single
  // line is long.
  for (int i = 0; i < 2000; ++i) fields += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'c') + "\r\n";
  return getRequest("/", fields);
}

struct ParseCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string input;
  // Interim replies count as well, so the case with "Expect: 100-continue" lists 100 before 200.
  std::vector<int> statuses;
  std::vector<std::string> bodies;  // of the 200 replies, in order
};

class FrontDoorParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(FrontDoorParsing, RepliesAsExpected) {
  const auto& c = GetParam();
  // The client closes its sending side after the input, so the server reaches the end of input
  // instead of waiting for another request.
  const Served served = serve({c.input}, echo);
  EXPECT_EQ(statusesOf(served.replies), c.statuses);
  EXPECT_EQ(served.rest, "") << "bytes beyond the announced lengths";
  std::vector<std::string> bodies;
  for (const auto& reply : served.replies) {
    if (reply.status == 200) bodies.push_back(reply.body);
  }
  EXPECT_EQ(bodies, c.bodies);
  for (const auto& reply : served.replies) {
    if (reply.status >= 400) {
      EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// The head limit includes the closing blank line: 65536 bytes pass and 65537 get 431, while
// oversized chunk lines and trailers get 400. Contradictory lengths are refused because they leave
// open where the next request begins. Input that ends within a head gets no reply, but within a
// body it gets 400, since a handler is already reading.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontDoorParsing,
    testing::Values(
        ParseCase{"plain_get", getRequest("/a?b=c"), {200}, {"GET /a?b=c "}},
        ParseCase{"head_of_exactly_64_KiB", headOfSize(64 * 1024), {200}, {"GET / "}},
        ParseCase{"head_one_byte_over_64_KiB", headOfSize(64 * 1024 + 1), {431}, {}},
        ParseCase{"header_line_past_64_KiB", getRequest("/", "X-Long: " + kLong + "\r\n"), {431}, {}},
        ParseCase{"many_fields_past_64_KiB", manyFields(), {431}, {}},
        ParseCase{"request_line_past_64_KiB", getRequest("/" + kLong), {431}, {}},
        ParseCase{"half_sent_header_line", "GET / HTTP/1.1\r\nX-Long: " + kLong, {431}, {}},
        ParseCase{"not_a_request_line", "HELLO\r\n\r\n", {400}, {}},
        ParseCase{"no_version", "GET /\r\n\r\n", {400}, {}},
        ParseCase{"unknown_version", "GET / HTTP/2.0\r\n\r\n", {400}, {}},
        ParseCase{"target_without_slash", "GET a HTTP/1.1\r\n\r\n", {400}, {}},
        ParseCase{"space_in_field_name", getRequest("/", "Bad Field: x\r\n"), {400}, {}},
        ParseCase{"length_not_a_number", postRequest("Content-Length: 1x\r\n", "a"), {400}, {}},
        ParseCase{"two_different_lengths", postRequest("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), {400}, {}},
        ParseCase{"length_beyond_64_bits", postRequest("Content-Length: 99999999999999999999\r\n", "a"), {400}, {}},
        ParseCase{"length_and_chunked", postRequest("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
                  {400},
                  {}},
        ParseCase{"chunked", postRequest("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
                  {200},
                  {"POST / hello world"}},
        ParseCase{"chunked_with_extension_and_trailer",
                  postRequest("Transfer-Encoding: chunked\r\n", "5;x=y\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
                  {200},
                  {"POST / hello"}},
        ParseCase{"chunk_size_not_hex", postRequest("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), {400}, {}},
        ParseCase{"chunk_size_beyond_64_bits",
                  postRequest("Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
                  {400},
                  {}},
        ParseCase{"chunk_extension_past_64_KiB",
                  postRequest("Transfer-Encoding: chunked\r\n", "5;" + kLong + "\r\nhello\r\n0\r\n\r\n"),
                  {400},
                  {}},
        ParseCase{"trailer_past_64_KiB", postRequest("Transfer-Encoding: chunked\r\n", "0\r\nX-T: " + kLong + "\r\n\r\n"),
                  {400},
                  {}},
        ParseCase{"pipelined_gets", getRequest("/1") + getRequest("/2") + getRequest("/3"), {200, 200, 200}, {"GET /1 ", "GET /2 ", "GET /3 "}},
        ParseCase{"pipelined_post_then_get", postRequest("Content-Length: 3\r\n", "abc") + getRequest("/2"),
                  {200, 200},
                  {"POST / abc", "GET /2 "}},
        ParseCase{"pipelined_chunked_then_get", postRequest("Transfer-Encoding: chunked\r\n", "1\r\nz\r\n0\r\n\r\n") + getRequest("/2"),
                  {200, 200},
                  {"POST / z", "GET /2 "}},
        ParseCase{"expect_continue", postRequest("Content-Length: 2\r\nExpect: 100-continue\r\n", "ok"),
                  {100, 200},
                  {"POST / ok"}},
        ParseCase{"closed_before_any_byte", "", {}, {}},
        ParseCase{"closed_mid_head", "GET / HTTP/1.1\r\nHo", {}, {}},
        ParseCase{"closed_mid_body", postRequest("Content-Length: 10\r\n", "abc"), {400}, {}},
        ParseCase{"closed_mid_chunk", postRequest("Transfer-Encoding: chunked\r\n", "a\r\nabc"), {400}, {}},
        ParseCase{"good_request_then_garbage", getRequest("/1") + "HELLO\r\n\r\n", {200, 400}, {"GET /1 "}}),
    [](const testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

TEST(FrontDoor, ConnectionStaysOpenOnlyWhenBothSidesAgree) {
  // The client leaves its end open in these cases, so a false result comes from the request or the
  // reply and not from the end of input.
  EXPECT_TRUE(serve({getRequest("/"), false}, echo).reusable);
  EXPECT_FALSE(serve({getRequest("/", "Connection: close\r\n"), false}, echo).reusable);
  EXPECT_FALSE(serve({"GET / HTTP/1.0\r\n\r\n", false}, echo).reusable);
  // A body the handler leaves unread would be taken for the next request.
  const Served unread = serve({postRequest("Content-Length: 3\r\n", "abc"), false},
                              [](Exchange& exchange) { writeError(exchange, 403, "forbidden"); });
  EXPECT_EQ(statusesOf(unread.replies), std::vector{403});
  // The reply announces the close, because the three unread bytes still stand before any next
  // request.
  EXPECT_EQ(unread.replies[0].headers.at("connection"), "close");
  EXPECT_FALSE(unread.reusable);
}

TEST(FrontDoor, HeadNotCompleteByItsDeadlineIsClosedUnanswered) {
  // Written on the server's thread and read only after serve() has fetched the future's result, so
  // it needs no lock.
  bool called = false;
  const Served served = serve({"GET / HTTP/1.1\r\nHost: h\r\n", false}, [&](Exchange&) { called = true; }, {}, 200ms);
  EXPECT_TRUE(served.replies.empty());
  EXPECT_EQ(served.rest, "");
  EXPECT_FALSE(served.reusable);
  EXPECT_FALSE(called);
}

TEST(FrontDoor, HeadTrickledPastItsDeadlineIsClosedUnanswered) {
  // The request has 27 bytes, so at 20 ms each it takes about 540 ms. Bytes that keep arriving
  // must not push back the 200 ms deadline for the whole head.
  const Served served = serve({getRequest("/"), false, 20ms}, echo, {}, 200ms);
  EXPECT_TRUE(served.replies.empty());
  EXPECT_FALSE(served.reusable);
}

TEST(FrontDoor, BodyThatStopsComingFailsAfterTheStallLimit) {
  ServerLimits limits;
  limits.stallTimeout = 200ms;
  // Three of ten announced bytes arrive and the connection stays open. readBody then fails, and
  // echo can still send its error as a 400.
  const Served served = serve({postRequest("Content-Length: 10\r\n", "abc"), false}, echo, limits);
  ASSERT_EQ(statusesOf(served.replies), std::vector{400});
  EXPECT_EQ(served.replies[0].body, "read body: Connection timed out\n");
  EXPECT_FALSE(served.reusable);
}

TEST(FrontDoor, ReplyTheClientDoesNotReadIsCutAfterTheStallLimit) {
  ServerLimits limits;
  limits.stallTimeout = 200ms;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd client(ends[0]);
  UniqueFd server(ends[1]);
  ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
  // The short request fits into the socket buffer, so it can be sent before the server runs and
  // this test needs no second thread.
  sendText(client.get(), getRequest("/"));
  bool lastWrite = true;
  const bool reusable = serveRequests(
      server.get(),
      [&](Exchange& exchange) {
        const std::string block(1 << 20, 'x');
        // Announces 64 MiB that nobody reads. Once the socket buffers are full, write waits for
        // the stall limit and returns false, which ends the loop.
        exchange.start(ResponseHead{200, {}}, 64 * block.size());
        for (int i = 0; i < 64 && lastWrite; ++i) lastWrite = exchange.write(block);
      },
      limits, Clock::now() + 10s);
  EXPECT_FALSE(lastWrite);
  EXPECT_FALSE(reusable);
}

TEST(FrontDoor, HandlerThatThrowsBeforeReplyingGetsA500) {
  // The second handler throws an int, so catching std::exception alone would not be enough.
  for (const auto& thrower : std::vector<Handler>{[](Exchange&) { throw std::runtime_error("boom"); },
                                                  [](Exchange&) { throw 42; }}) {
    // Of the two requests sent together only the first gets a reply, because the connection is
    // dropped after the 500.
    const Served served = serve({getRequest("/1") + getRequest("/2"), false}, thrower);
    ASSERT_EQ(statusesOf(served.replies), std::vector{500});
    EXPECT_EQ(served.replies[0].body, "internal server error\n");
    EXPECT_EQ(served.replies[0].headers.at("x-content-type-options"), "nosniff");
    EXPECT_FALSE(served.reusable);
  }
}

TEST(FrontDoor, HandlerThatThrowsMidReplyDropsTheConnection) {
  const Served served = serve({getRequest("/1") + getRequest("/2"), false}, [](Exchange& exchange) {
    // Once a head announcing ten bytes is out, a 500 can no longer be sent. Closing after three
    // bytes is what tells the client that the reply is cut.
    exchange.start(ResponseHead{200, {}}, 10);
    exchange.write("abc");
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(served.replies.empty()) << "the cut reply must not look complete";
  EXPECT_TRUE(served.rest.ends_with("\r\n\r\nabc"));
  EXPECT_FALSE(served.reusable);
}

// --- the hub on a loopback listener ---------------------------------------------------------

class ConnectionHub : public testing::Test {
 protected:
  // Binding with port 0 lets the system choose a free port, which getsockname then reports.
  // Listening begins before the server thread starts, so connect() works as soon as this returns.
  // A failed assertion leaves server_ without a thread.
  void start(ServerLimits limits, Handler handler = echo) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 64), 0);
    ASSERT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    server_ = std::jthread([this, limits, handler = std::move(handler)](std::stop_token stop) {
      // Written by the server thread, so served_ may be read only after the join.
      served_ = serveListener(listener_.get(), handler, limits, std::move(stop));
    });
  }

  void TearDown() override {
    // There is nothing to join when start() failed or was not called, or when the test has already
    // joined the server itself.
    if (!server_.joinable()) return;
    server_.request_stop();
    server_.join();
    EXPECT_TRUE(served_.has_value()) << served_.error().message;
  }

  // The system completes the connection from the listen queue, so success does not show that the
  // server has accepted it yet.
  UniqueFd connect() const {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setTimeout(fd.get(), std::chrono::duration_cast<std::chrono::seconds>(kSafety));
    return fd;
  }

  // Sends one request and reads its reply off a connection that stays open.
  static Reply ask(int fd, std::string_view target) {
    sendText(fd, getRequest(target));
    return readReply(fd);
  }

  static Reply readReply(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      // Returns the first complete reply and drops what was read beyond it, so only one request
      // may be outstanding on the connection.
      if (auto replies = takeReplies(text); !replies.empty()) return replies.front();
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

  static ServerLimits limits(std::size_t maxConnections = 64) {
    ServerLimits limits;
    limits.maxConnections = maxConnections;
    return limits;
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::jthread server_;
  Status served_;
};

TEST_F(ConnectionHub, KeptAliveConnectionCarriesLaterRequests) {
  start(limits());
  const UniqueFd client = connect();
  // A connection closed between requests would give an empty default Reply and fail the
  // comparison.
  for (const auto* target : {"/1", "/2", "/3"}) EXPECT_EQ(ask(client.get(), target).body, std::string("GET ") + target + " ");
}

TEST_F(ConnectionHub, SilentConnectionIsClosedAtItsHeadDeadline) {
  auto shortHead = limits();
  shortHead.headTimeout = 200ms;
  start(shortHead);
  const UniqueFd silent = connect();
  const UniqueFd halfHead = connect();
  // A partial head gains no extra time and gets no answer, just like the connection that sends
  // nothing.
  sendText(halfHead.get(), "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(closedByServer(silent.get()));
  EXPECT_EQ(readUntilClosed(halfHead.get()), "");
}

TEST_F(ConnectionHub, IdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  auto shortIdle = limits();
  // The head timeout keeps its default, so the close after the first reply comes from the idle
  // limit.
  shortIdle.idleTimeout = 200ms;
  start(shortIdle);
  const UniqueFd client = connect();
  EXPECT_EQ(ask(client.get(), "/").status, 200);
  EXPECT_TRUE(closedByServer(client.get()));
}

TEST_F(ConnectionHub, AtTheCapTheLongestWaitingConnectionGivesWay) {
  start(limits(2));
  const UniqueFd oldest = connect();
  const UniqueFd older = connect();
  const UniqueFd newest = connect();  // accepted after the other two: connections are taken in order
  // This reply shows that the third connection was taken, so with room for two, one of the others
  // had to go. The oldest is closed and the second still answers.
  EXPECT_EQ(ask(newest.get(), "/new").status, 200);
  EXPECT_TRUE(closedByServer(oldest.get()));
  EXPECT_EQ(ask(older.get(), "/older").status, 200);
}

TEST_F(ConnectionHub, AtTheCapWithEveryConnectionBusyTheNewOneIsRefused) {
  std::binary_semaphore entered(0);
  std::binary_semaphore release(0);
  // The handler stays inside its request until released, which keeps the only place occupied.
  start(limits(1), [&](Exchange& exchange) {
    entered.release();
    release.acquire();
    echo(exchange);
  });
  const UniqueFd busy = connect();
  sendText(busy.get(), getRequest("/busy"));
  // Waits until the handler runs; before that, the first connection would still be waiting for a
  // request and could be the one to give way.
  entered.acquire();
  const UniqueFd refused = connect();
  EXPECT_TRUE(closedByServer(refused.get()));
  release.release();
  // Refusing the newcomer leaves the running request alone, and it still gets its reply.
  EXPECT_EQ(readReply(busy.get()).status, 200);
}

TEST_F(ConnectionHub, StoppingCutsRequestsUnderWay) {
  std::binary_semaphore entered(0);
  start(limits(), [&](Exchange& exchange) {
    entered.release();
    echo(exchange);
  });
  const UniqueFd client = connect();
  // Seven of the ten announced bytes stay out, so echo waits in readBody when the stop comes.
  sendText(client.get(), postRequest("Content-Length: 10\r\n", "abc"));
  entered.acquire();
  server_.request_stop();
  // The join returns only if the stop ends that wait, and the result must still count as success.
  // TearDown then finds the thread already joined.
  server_.join();
  EXPECT_TRUE(served_.has_value());
  // Fails if the client's connection is still open when the receive timeout runs out; a reply sent
  // before the close is not checked.
  readUntilClosed(client.get());
}

}  // namespace
}  // namespace corvia::server
