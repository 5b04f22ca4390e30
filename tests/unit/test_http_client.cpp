// HttpClient against a small HTTP/1.1 server on 127.0.0.1 that answers canned replies.
#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/test_http_server.hpp"

namespace corvia {
namespace {

using fixtures::reply;
using fixtures::sendAll;
using fixtures::SeenRequest;
using fixtures::TestServer;
using fixtures::waitForHangUp;

using namespace std::chrono_literals;

// Drives HttpClient over real loopback sockets and checks both what the caller gets back and what
// reached the wire. A test builds a request, the client sends it to a TestServer whose handler
// picks a reply by path, and the assertions then compare the response or error with the server's
// recorded requests and connection count. The fixture gives its tests a shared set of routes,
// while the redirect-scope and connection tests start their own servers. Recorded requests are
// read only after the client has returned, since the server stores a request before it answers it.
constexpr auto kDeadline = 10s;

// Routes of the canned server.
std::string cannedReply(const SeenRequest& seen, int fd) {
  // A view into seen, so it is valid only while the handler runs; the comparisons below need no
  // copies.
  const std::string_view target = seen.target;
  if (target == "/hello") return reply(200, "hello", "X-Answer: 42\r\n");
  if (target == "/echo") return reply(200, seen.method + " " + seen.body);
  if (target == "/missing") return reply(404, "not here");
  if (target == "/final") return reply(201, "");
  if (target == "/loop") return reply(302, "", "Location: /loop\r\n");
  if (target == "/away") {
    const auto port = seen.header("Host").substr(seen.header("Host").find(':'));
    return reply(302, "", "Location: http://localhost" + port + "/final\r\n");
  }
  if (target.starts_with("/to/")) {
    // The status is taken from the path: "/to/307" becomes stoi("307") and answers 307. The body
    // "moved" is there so a test can tell a dropped redirect reply from one handed back.
    return reply(std::stoi(std::string(target.substr(4))), "moved", "Location: /final\r\n");
  }
  if (target == "/big") {
    // 3 MiB, large enough that the client gets it in several pieces and that a 1 MiB limit is
    // exceeded.
    return reply(200, std::string(3 * 1024 * 1024, 'b'));
  }
  if (target == "/slow") {
    // Promises 100 bytes but sends 5, so the client has its headers and a first piece and then
    // waits. The reply never completes, which is what the timeout and cancel tests need.
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    waitForHangUp(fd);
    // The empty string makes the server send nothing more after what was already written to the
    // socket.
    return {};
  }
  // A mistyped path fails a test's status check instead of passing by chance.
  return reply(500, "no route");
}

class HttpClientTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the request list and connection count start
  // empty every time and exact totals can be asserted.
  TestServer server_{cannedReply};
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  HttpClient client;
  const auto hello = client.perform({.url = server_.url("/hello"), .headers = {{"X-Test", "yes"}}});
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");
  // The server sends "X-Answer", so the lookup has to ignore case. An absent header reads as an
  // empty string, not as an error.
  EXPECT_EQ(hello->header("x-answer"), "42");
  EXPECT_EQ(hello->header("X-Absent"), "");

  const auto missing = client.perform({.url = server_.url("/missing")});
  ASSERT_TRUE(missing) << "an error status is still a response";
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");

  // front() is the /hello request, because /missing was recorded after it.
  const auto seen = server_.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("X-Test"), "yes");
  // The caller set no Accept header, so the client must not add one of its own.
  EXPECT_EQ(seen.header("Accept"), "");
}

TEST_F(HttpClientTest, SendsBodyWithLengthAndCallerHeaders) {
  HttpClient client;
  const auto posted = client.perform({.method = "POST",
                                      .url = server_.url("/echo"),
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = R"({"a":1})"});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->body, R"(POST {"a":1})");
  const auto seen = server_.requests().back();
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The server sends no interim 100 reply, so a client that announced Expect would be left waiting
  // for one before sending its body.
  EXPECT_EQ(seen.header("Expect"), "");

  // A POST without a body must still state a length of 0, and must not gain a default
  // Content-Type.
  const auto emptyPost = client.perform({.method = "POST", .url = server_.url("/echo")});
  ASSERT_TRUE(emptyPost) << emptyPost.error().message;
  EXPECT_EQ(server_.requests().back().header("Content-Length"), "0");
  EXPECT_EQ(server_.requests().back().header("Content-Type"), "");
}

// After 301, 302 and 303 the cases expect a GET without the body, except that HEAD stays HEAD.
// After 307 and 308 both the method and the body are repeated.
TEST_F(HttpClientTest, FollowsRedirectsLikeGo) {
  struct Case {
    std::string method;
    std::string path;
    std::string wantMethod;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"POST", "/to/301", "GET", ""},    {"POST", "/to/302", "GET", ""},
      {"PUT", "/to/303", "GET", ""},     {"DELETE", "/to/301", "GET", ""},
      {"HEAD", "/to/302", "HEAD", ""},   {"POST", "/to/307", "POST", "data"},
      {"PUT", "/to/308", "PUT", "data"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    // HEAD goes out without a body; the other methods carry "data", so a body that is wrongly kept
    // or lost shows up at /final.
    const auto body = c.method == "HEAD" ? "" : "data";
    const auto response =
        client.perform({.method = c.method, .url = server_.url(c.path), .body = body});
    ASSERT_TRUE(response) << response.error().message;
    // Only /final answers 201, so this status proves that the redirect was followed to its end.
    EXPECT_EQ(response->status, 201) << c.method << " " << c.path;
    EXPECT_EQ(response->body, "") << "the redirect's own body is dropped";
    // The last recorded request is the one the client made itself after the redirect, so its
    // method and body show how the client rewrote them.
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.target, "/final");
    EXPECT_EQ(seen.method, c.wantMethod) << c.method << " " << c.path;
    EXPECT_EQ(seen.body, c.wantBody) << c.method << " " << c.path;
  }
}

// Both paths end at /final on the same server, but /away gets there under the name localhost.
// Authorization and Cookie must be dropped on that hop, while an ordinary header travels along.
TEST_F(HttpClientTest, CredentialsFollowOnlyToTheSameHost) {
  HttpClient client;
  const HeaderList headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
  for (const std::string path : {"/to/302", "/away"}) {
    const auto response = client.perform({.url = server_.url(path), .headers = headers});
    ASSERT_TRUE(response) << response.error().message;
    const auto seen = server_.requests().back();
    // Fatal on purpose: the header checks mean something only if the last request is the
    // redirected one.
    ASSERT_EQ(seen.target, "/final");
    const bool sameHost = path != "/away";
    EXPECT_EQ(seen.header("Authorization"), sameHost ? "Bearer t" : "") << path;
    EXPECT_EQ(seen.header("Cookie"), sameHost ? "c=1" : "") << path;
    EXPECT_EQ(seen.header("X-Keep"), "k") << path;
  }
}

TEST_F(HttpClientTest, RedirectLimitOptOutAndUnrepeatableBody) {
  HttpClient client;
  const auto looping = client.perform({.url = server_.url("/loop")});
  ASSERT_FALSE(looping);
  // The message quotes the Location value as the server sent it, "/loop", and not the full URL
  // that other errors name.
  EXPECT_EQ(looping.error().message, R"(Get "/loop": stopped after 10 redirects)");
  // One original request plus 10 followed redirects makes 11; the redirect in the 11th reply is
  // the one that is refused.
  EXPECT_EQ(server_.requests().size(), 11u);

  // With following switched off, the 301 itself is the result, with its Location left for the
  // caller to read.
  const auto kept = client.perform({.url = server_.url("/to/301"), .followRedirects = false});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->status, 301);
  EXPECT_EQ(kept->header("Location"), "/final");

  bool sent = false;
  const auto piped = client.perform({.method = "POST",
                                     .url = server_.url("/to/307"),
                                     .bodySource = [&](std::span<char> room) -> Result<std::size_t> {
                                       // exchange returns the old flag, so the first call supplies
                                       // one byte and the next returns 0, which marks the end of
                                       // the body.
                                       if (std::exchange(sent, true)) return 0;
                                       room[0] = 'x';
                                       return 1;
                                     }});
  ASSERT_TRUE(piped) << piped.error().message;
  // A 307 would need the same body again, but the source has already been read. The client hands
  // back the 307 instead of repeating the request with an empty body.
  EXPECT_EQ(piped->status, 307) << "a streamed body cannot be sent again";
}

// Redirects are followed while they stay on the request's origin and handed back as they are
// (status, Location, body) when they lead anywhere else.
TEST(HttpClientRedirectScope, ASameOriginClientFollowsOnlyTheRequestsOwnOrigin) {
  // Filled in after the server has started, because the cases need its port. It is declared before
  // the server so that it outlives the threads that read it through the handler.
  std::vector<std::string> locations;
  TestServer server([&locations](const SeenRequest& seen, int) {
    if (seen.target == "/final") return reply(201, "");
    if (seen.target.starts_with("/go/")) {
      // "/go/5" answers with the Location of case 5, so the index in the path selects the table
      // row.
      return reply(307, "moved", "Location: " + locations.at(std::stoul(seen.target.substr(4))) + "\r\n");
    }
    return reply(500, "no route");
  });
  const std::string origin = server.url("");
  // The last colon in the origin is the one before the port, not the one after "http", so this
  // keeps ":port".
  const std::string port = origin.substr(origin.rfind(':'));
  struct Case {
    std::string location;
    bool followed;
  };
  // An origin is scheme, host and port together. "../final" resolves against "/go/N" to "/final",
  // and a scheme in capitals is still the same scheme. In the row with "@", the text before it is
  // user information and the host is localhost. The localhost rows with plain http lead back to
  // this server, so a redirect followed by mistake would be counted below.
  const std::vector<Case> cases = {
      {"/final", true},
      {"../final", true},
      {origin + "/final", true},
      {"HTTP://127.0.0.1" + port + "/final", true},
      {"//127.0.0.1" + port + "/final", true},
      {"http://localhost" + port + "/final", false},
      {"//localhost" + port + "/final", false},
      {"https://127.0.0.1" + port + "/final", false},
      {"http://127.0.0.1:1/final", false},
      {"http://127.0.0.1" + port + "@localhost" + port + "/final", false},
      {"/\\localhost" + port + "/final", false},
      {"http:/final", false},
      {"ftp://127.0.0.1" + port + "/final", false},
  };
  for (const auto& c : cases) locations.push_back(c.location);
  HttpClient client(HttpClientOptions{.redirects = RedirectScope::sameOrigin});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Taken before each case, because the server's list keeps growing across the loop.
    const std::size_t before = server.requests().size();
    const auto response =
        client.perform({.method = "POST", .url = server.url("/go/" + std::to_string(i)), .body = "data"});
    ASSERT_TRUE(response) << c.location << ": " << response.error().message;
    const auto seen = server.requests();
    if (c.followed) {
      EXPECT_EQ(response->status, 201) << c.location;
      // Exactly two more requests: /go/N and the followed /final.
      ASSERT_EQ(seen.size(), before + 2) << c.location;
      EXPECT_EQ(seen.back().target, "/final") << c.location;
      EXPECT_EQ(seen.back().body, "data") << "a 307 repeats the body: " << c.location;
    } else {
      EXPECT_EQ(response->status, 307) << c.location;
      // The caller gets the Location text unchanged, neither resolved nor normalized.
      EXPECT_EQ(response->header("Location"), c.location);
      EXPECT_EQ(response->body, "moved") << c.location;
      EXPECT_EQ(seen.size(), before + 1) << "nothing was sent elsewhere: " << c.location;
    }
  }
  // A client with the standard policy follows anywhere.
  const auto anywhere = HttpClient().perform({.url = server.url("/go/5")});
  ASSERT_TRUE(anywhere) << anywhere.error().message;
  // Case 5 points to localhost on the same port, so following it comes back to this server and
  // earns the 201 of /final.
  EXPECT_EQ(anywhere->status, 201);
}

TEST_F(HttpClientTest, TransportFailuresNameMethodAndURL) {
  HttpClient client;
  const auto url = server_.url("/slow");
  // /slow never finishes its body, so the 200 ms limit has to end the transfer.
  const auto timedOut = client.perform({.url = url, .timeout = 200ms});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().message.starts_with("Get \"" + url + "\": ")) << timedOut.error().message;

  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname then
  // reports which one. Closing the socket leaves a port number on which a connection should be
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(closed);  // nothing listens on that port now
  const auto refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  const auto refused = client.perform({.method = "POST", .url = refusedURL, .body = "x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Post \"" + refusedURL + "\": "))
      << refused.error().message;
  // The prefix adds 9 characters to the URL: 6 for Post, a space and a quote, then 3 for the
  // closing quote, colon and space. A longer message therefore also gives a reason.
  EXPECT_GT(refused.error().message.size(), refusedURL.size() + 9);

  // A line break in a header value would start a second header on the wire. The exact text below
  // shows that the value itself was refused; the short timeout only bounds the wait if it were
  // sent.
  const auto forged = client.perform(
      {.url = url, .headers = {{"X-Name", "a\r\nX-Forged: 1"}}, .timeout = 200ms});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message,
            "Get \"" + url + "\": net/http: invalid header field value for \"X-Name\"");
}

TEST_F(HttpClientTest, StopRequestEndsAWaitingTransfer) {
  HttpClient client;
  std::stop_source stop;
  std::promise<void> firstPiece;
  // The lambda uses the client, stop source and promise by reference. They are declared before the
  // future, whose destructor waits for the task, so they outlive it even when an assertion returns
  // early.
  auto pending = std::async(std::launch::async, [&] {
    bool told = false;
    return client.perform({.url = server_.url("/slow"),
                           .onBody = [&](std::string_view) {
                             // set_value throws when called a second time, so only the first piece
                             // may signal.
                             if (!std::exchange(told, true)) firstPiece.set_value();
                             return true;
                           },
                           .stop = stop.get_token()});
  });
  // Waiting for the first piece makes sure the stop arrives in the middle of a transfer, not
  // before it has started.
  ASSERT_EQ(firstPiece.get_future().wait_for(kDeadline), std::future_status::ready);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  const auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Get \"" + server_.url("/slow") + "\": context canceled");

  // The token is already stopped here, so the request must fail without even opening a connection.
  const auto connectionsBefore = server_.connections();
  const auto early = client.perform({.url = server_.url("/hello"), .stop = stop.get_token()});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Get \"" + server_.url("/hello") + "\": context canceled");
  EXPECT_EQ(server_.connections(), connectionsBefore);
}

TEST_F(HttpClientTest, StreamsResponseBodyAfterHeaders) {
  HttpClient client;
  long statusSeen = 0;
  std::string streamed;
  int pieces = 0;
  const auto response = client.perform({.url = server_.url("/big"),
                                        .onHeaders = [&](const HttpResponse& head) {
                                          statusSeen = head.status;
                                          // Still empty at this point only if the headers were
                                          // reported before any of the body.
                                          return streamed.empty();
                                        },
                                        .onBody = [&](std::string_view piece) {
                                          ++pieces;
                                          streamed += piece;
                                          // Depends on the status that onHeaders stored, so a
                                          // piece arriving before the headers would be turned
                                          // down.
                                          return statusSeen == 200;
                                        }});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(statusSeen, 200);
  // Bytes given to onBody are not collected in the response as well.
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(streamed, std::string(3 * 1024 * 1024, 'b'));
  EXPECT_GT(pieces, 1);

  // A callback that returns false ends the transfer, and the caller sees an error instead of a
  // partial response.
  const auto refused = client.perform({.url = server_.url("/big"),
                                       .onBody = [](std::string_view) { return false; }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Get \"" + server_.url("/big") + "\": "));

  // The limit is 1024 * 1024 = 1048576 bytes, the number quoted in the message, against a body
  // three times that size.
  const auto tooLong = client.perform({.url = server_.url("/big"), .maxBody = 1024 * 1024});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message,
            "Get \"" + server_.url("/big") + "\": response body larger than 1048576 bytes");
  // The limit is inclusive: a body of exactly maxBody bytes is accepted.
  EXPECT_TRUE(client.perform({.url = server_.url("/big"), .maxBody = 3 * 1024 * 1024}));
}

TEST_F(HttpClientTest, StreamsRequestBodyChunked) {
  HttpClient client;
  const std::vector<std::string> pieces = {"first,", std::string(100000, 'm'), ",last"};
  std::size_t next = 0;
  std::string_view rest;
  // rest is the unsent part of the current piece. When room is smaller than the 100000-byte piece,
  // later calls continue where the last one stopped, and the next piece starts only once rest is
  // empty. After the last piece size is 0, which ends the body.
  const auto source = [&](std::span<char> room) -> Result<std::size_t> {
    if (rest.empty() && next < pieces.size()) rest = pieces[next++];
    const auto size = std::min(rest.size(), room.size());
    std::copy_n(rest.begin(), size, room.begin());
    rest.remove_prefix(size);
    return size;
  };
  const auto response =
      client.perform({.method = "PUT", .url = server_.url("/echo"), .bodySource = source});
  ASSERT_TRUE(response) << response.error().message;
  const auto seen = server_.requests().back();
  // A source does not tell its length beforehand, so the body goes out in chunks and without a
  // Content-Length.
  EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen.header("Content-Length"), "");
  EXPECT_EQ(response->body, "PUT " + pieces[0] + pieces[1] + pieces[2]);

  // An error from the source ends the request, and its own text follows the method and URL in the
  // message.
  const auto failed = client.perform(
      {.method = "POST",
       .url = server_.url("/echo"),
       .bodySource = [](std::span<char>) -> Result<std::size_t> { return fail("pipe closed"); }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Post \"" + server_.url("/echo") + "\": pipe closed");
}

TEST(HttpClientConnections, KeepAliveReusesOneConnectionOffOpensOneEach) {
  for (const bool keepAlive : {true, false}) {
    // A new server for each setting, so its connection count starts at zero.
    TestServer server(cannedReply);
    HttpClient client({.keepAlive = keepAlive, .http11Only = true});
    for (int i = 0; i < 3; ++i) {
      const auto response = client.perform({.url = server.url("/hello")});
      ASSERT_TRUE(response) << response.error().message;
    }
    // Three requests share one connection with keep-alive and need one each without it.
    EXPECT_EQ(server.connections(), keepAlive ? 1 : 3) << "keep-alive " << keepAlive;
  }
}

}  // namespace
}  // namespace corvia
