// Beast WebSocket client on its own io_context, run by the thread that calls SignalSocket::run:
// the read loop, the read deadline, the ping task and the writer all live on that thread, and
// other threads hand it frames to write.
#include "agent/signal_ws.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <openssl/err.h>
#include <future>

#include "common/log.hpp"

namespace corvia::agent {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A dialled URL in pieces. The authority keeps brackets and port for the upgrade request, while
// host is the bare name that the resolver, the TLS server name and the certificate check need.
struct WsTarget {
  bool tls = false;
  std::string authority;  // as the URL gives it, for the Host header
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<WsTarget> parseTarget(const std::string& url) {
  WsTarget parsed;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    parsed.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return fail("malformed ws or wss URL");
  }
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  parsed.authority = std::string(authority);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query straight after the authority still needs a path in the request line: "?a=1" becomes
  // "/?a=1".
  if (parsed.target.starts_with('?')) parsed.target.insert(0, "/");
  const auto closing = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon inside the brackets of an IPv6 address is no port separator. In "[::1]:8080" the last
  // colon is at 5, after the bracket at 4, so the port is 8080; in "[::1]" it is at 2, so the
  // scheme's default port applies.
  if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
    parsed.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    parsed.port = parsed.tls ? "443" : "80";
  }
  if (authority.starts_with('[') && authority.ends_with(']')) authority = authority.substr(1, authority.size() - 2);
  if (authority.empty()) return fail("malformed ws or wss URL");
  parsed.host = std::string(authority);
  return parsed;
}

Error errorOf(const beast::error_code& ec) { return Error(ec.message()); }

}  // namespace

// The connection as other threads see it: a queue of frames for the io thread to write.
class WsConnection {
 public:
  using WriteFrame = std::function<void(const std::string&, std::function<void(beast::error_code)>)>;

  WsConnection() = default;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  net::io_context& context() { return context_; }
  void setWriter(WriteFrame writer) { writer_ = std::move(writer); }

  // Any thread but the io thread.
  Status write(std::string frame) {
    auto outgoing = std::make_shared<Outgoing>();
    outgoing->frame = std::move(frame);
    auto done = outgoing->done.get_future();
    {
      const std::lock_guard hold(mutex_);
      if (closed_) return fail("use of closed network connection");
      // Posting under the mutex leaves no gap with close(): a frame is either posted before
      // closed_ is set, and then answered by the poll in close(), or refused here. Posted outside
      // the lock, it could arrive after that poll and leave its sender waiting for good.
      net::post(context_, [this, outgoing] { enqueue(outgoing); });
    }
    // Blocks until the io thread has written or refused the frame, which is why the io thread
    // itself must not call this: it would wait for work only it can do.
    return done.get();
  }

  // The io thread, once the connection has failed: queued and later frames fail.
  void close() {
    {
      const std::lock_guard hold(mutex_);
      closed_ = true;
    }
    // Answers the frame being written as well as those behind it. The queue must be empty before
    // the poll below, because the aborted write's handler takes an empty queue as the sign that
    // its promise is already set.
    for (auto& outgoing : queue_) outgoing->done.set_value(fail("use of closed network connection"));
    queue_.clear();
    // Frames posted before the close still run here and are refused.
    context_.restart();
    // Runs the handlers that are ready, without blocking. Some belong to the Session, so it must
    // still exist at this point.
    context_.poll();
  }

 private:
  struct Outgoing {
    std::string frame;
    std::promise<Status> done;
  };

  void enqueue(const std::shared_ptr<Outgoing>& outgoing) {
    {
      const std::lock_guard hold(mutex_);
      if (closed_) {
        outgoing->done.set_value(fail("use of closed network connection"));
        return;
      }
    }
    queue_.push_back(outgoing);
    // The front stays queued while it is being written, so a size of 1 means the writer was idle.
    // A second frame makes the size 2 and is started by the first one's completion, which keeps to
    // the single outstanding write that a Beast stream allows.
    if (queue_.size() == 1) writeFront();
  }

  void writeFront() {
    writer_(queue_.front()->frame, [this](beast::error_code ec) {
      // close() has already answered this frame and cleared the queue; setting its promise twice
      // would throw.
      if (queue_.empty()) return;
      auto written = queue_.front();
      // Popped only on completion, as the pending write refers to the frame's bytes without owning
      // them.
      queue_.pop_front();
      written->done.set_value(ec ? Status(std::unexpected(errorOf(ec))) : Status());
      if (!queue_.empty()) writeFront();
    });
  }

  net::io_context context_;
  WriteFrame writer_;
  std::deque<std::shared_ptr<Outgoing>> queue_;  // io thread only; the front is being written
  std::mutex mutex_;                             // guards closed_
  bool closed_ = false;
};

namespace {

// One connection over a concrete stream type (plain TCP or TLS), driven by callbacks on the
// io thread.
template <class Ws>
class Session {
 public:
  // Both timers use the connection's context, so their handlers run on the same thread as reads
  // and writes and the flags below need no lock. The references are kept as such: the stream,
  // timings and handler must outlive the session.
  Session(WsConnection& connection, Ws& ws, const WsTimings& timings,
          const std::function<void(const SignalMessage&)>& handle)
      : connection_(connection), ws_(ws), timings_(timings), handle_(handle),
        readDeadline_(connection.context()), pingTimer_(connection.context()) {}

  // After the handshake: reads until failure. The error is the read's.
  Error serve() {
    // Beast calls this from within a read, so pongs are seen only while readNext has a read
    // pending. Other frames leave the deadline alone, even a steady flow of messages.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readDeadline_.expires_after(timings_.readDeadline);
    });
    // Set before the context runs below. Frames that other threads posted since the connection was
    // published wait in the context until then, so none meets an empty writer.
    connection_.setWriter([this](const std::string& frame, std::function<void(beast::error_code)> done) {
      ws_.text(true);
      ws_.async_write(net::buffer(frame), [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
    });
    // With the default timings the deadline stands at 60 s and the first ping leaves at 30 s; a
    // prompt pong moves the deadline to about 90 s.
    readDeadline_.expires_after(timings_.readDeadline);
    watchDeadline();
    schedulePing();
    readNext();
    // Blocks for the life of the connection; fail() stops the context and so ends it.
    connection_.context().run();
    return failure_.value_or(Error("connection closed"));
  }

 private:
  void watchDeadline() {
    readDeadline_.async_wait([this](beast::error_code ec) {
      if (failure_) return;
      // A pong moved the deadline: the wait was cancelled, so wait again.
      if (ec == net::error::operation_aborted || readDeadline_.expiry() > std::chrono::steady_clock::now()) {
        return watchDeadline();
      }
      // Set before the close, so that when the pending read fails, fail() reports "i/o timeout"
      // and not the error of the closed socket.
      timedOut_ = true;
      beast::get_lowest_layer(ws_).socket().close();
    });
  }

  // Each ping schedules the next one from its own completion, so two pings are never in flight and
  // the interval counts from the end of the last write.
  void schedulePing() {
    pingTimer_.expires_after(timings_.pingEvery);
    pingTimer_.async_wait([this](beast::error_code ec) {
      if (ec || failure_) return;
      pinging_ = true;
      auto pingDeadline = std::make_shared<net::steady_timer>(connection_.context(), timings_.pingWrite);
      pingDeadline->async_wait([this](beast::error_code waited) {
        // A ping still unwritten after its write limit ends the ping task; the read deadline
        // then ends the connection.
        if (!waited && pinging_) pingStalled_ = true;
      });
      ws_.async_ping({}, [this, pingDeadline](beast::error_code pinged) {
        // Cleared before the cancel: if the limit has fired already and its handler is merely
        // queued, that handler finds no ping pending and does not mark a stall.
        pinging_ = false;
        // The capture of pingDeadline keeps the timer alive up to here; the timer's own handler
        // does not hold it.
        pingDeadline->cancel();
        if (!pinged && !pingStalled_ && !failure_) schedulePing();
      });
    });
  }

  // A loop made of callbacks: the next read starts after handle_ has returned, so messages keep
  // their order. While handle_ runs, no write, ping or timer proceeds, since all share this
  // thread.
  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec);
      const std::string text = beast::buffers_to_string(buffer_.data());
      // Empties the buffer for the next message, as Beast appends to it; text is a copy and stays
      // valid.
      buffer_.consume(buffer_.size());
      if (auto message = decodeSignalMessage(text)) {
        handle_(*message);
      } else {
        // A message that does not decode is logged and skipped, and the connection goes on.
        agentLog("WS", "Bad message: " + message.error().message);
      }
      readNext();
    });
  }

  void fail(const beast::error_code& ec) {
    // failure_ must be set before anything is cancelled: the timer and ping handlers that run
    // later, during WsConnection::close, check it to avoid starting again.
    failure_ = timedOut_ ? Error("i/o timeout") : errorOf(ec);
    readDeadline_.cancel();
    pingTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    connection_.context().stop();
  }

  WsConnection& connection_;
  Ws& ws_;
  const WsTimings& timings_;
  const std::function<void(const SignalMessage&)>& handle_;
  net::steady_timer readDeadline_;
  net::steady_timer pingTimer_;
  beast::flat_buffer buffer_;
  std::optional<Error> failure_;
  bool timedOut_ = false;
  bool pinging_ = false;
  bool pingStalled_ = false;
};

// Connects and shakes hands within the limit; the stream is ready for messages after.
template <class Ws>
Status handshake(net::io_context& context, Ws& ws, const WsTarget& target, std::chrono::milliseconds limit) {
  auto& tcpStream = beast::get_lowest_layer(ws);
  std::optional<beast::error_code> outcome;
  const auto finish = [&outcome](beast::error_code ec) { outcome = ec; };
  tcp::resolver resolver(context);
  // One expiry for the stream's steps: connecting, TLS and the upgrade share it, as none of them
  // renews it.
  tcpStream.expires_after(limit);
  resolver.async_resolve(target.host, target.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) return finish(ec);
    tcpStream.async_connect(found, [&](beast::error_code connected, const tcp::endpoint&) {
      if (connected) return finish(connected);
      const auto upgrade = [&] {
        ws.async_handshake(target.authority, target.target, finish);
      };
      // Only a TLS stream has a next layer with such a handshake; for plain TCP this branch is not
      // compiled.
      if constexpr (requires { ws.next_layer().async_handshake(ssl::stream_base::client, finish); }) {
        // The server name goes into the TLS client hello, so it has to be set before the handshake
        // starts.
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str())) {
          return finish(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
        }
        // upgrade is copied because it is local to the connect handler, which has returned by the
        // time TLS finishes. The other captures refer to locals of handshake, which stay alive
        // while context.run() blocks.
        ws.next_layer().async_handshake(ssl::stream_base::client, [&, upgrade](beast::error_code shaken) {
          if (shaken) return finish(shaken);
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  });
  context.run();
  // A context that ran out of work counts as stopped; without the restart, run() in Session::serve
  // would return at once.
  context.restart();
  // Otherwise the dial limit would stay armed and cut off the reads that follow.
  tcpStream.expires_never();
  if (!outcome) return fail("handshake did not finish");
  if (*outcome) return std::unexpected(errorOf(*outcome));
  // The read deadline and pings are ours; Beast's own idle timeout stays off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  return {};
}

}  // namespace

SignalSocket::SignalSocket() = default;
SignalSocket::~SignalSocket() = default;

Status SignalSocket::run(const std::string& url, const std::function<void(const SignalMessage&)>& handle,
                         const WsTimings& timings) {
  const auto target = parseTarget(url);
  if (!target) return std::unexpected(target.error().wrap("dial"));
  auto connection = std::make_shared<WsConnection>();
  // Generic over the stream, so TLS and plain connections take the same path. The calling thread
  // does all the work from here until the connection fails.
  const auto serve = [&](auto& ws) -> Status {
    if (auto shaken = handshake(connection->context(), ws, *target, timings.handshake); !shaken) {
      return std::unexpected(shaken.error().wrap("dial"));
    }
    {
      const std::lock_guard hold(mutex_);
      // Published only after the handshake, so send() returns nullopt until the connection can
      // carry frames.
      connection_ = connection;
    }
    agentLog("WS", "Connected!");
    Session session(*connection, ws, timings, handle);
    const Error failure = session.serve();
    {
      const std::lock_guard hold(mutex_);
      // Withdrawn before close(): new senders get nullopt, while those that already hold the
      // connection get an error from it.
      connection_.reset();
    }
    connection->close();
    return std::unexpected(failure.wrap("read"));
  };
  if (target->tls) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(connection->context(), tls);
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the host from the URL, without port or brackets.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    return serve(ws);
  }
  websocket::stream<beast::tcp_stream> ws(connection->context());
  return serve(ws);
}

std::optional<Status> SignalSocket::send(std::string frame) {
  std::shared_ptr<WsConnection> connection;
  {
    const std::lock_guard hold(mutex_);
    // Copies the pointer and releases the lock before writing. Holding it through write() would
    // deadlock on a failed connection: run() needs this mutex before it reaches close(), and
    // close() is what answers the waiting frame. The copy also keeps the connection alive until
    // write() returns.
    connection = connection_;
  }
  if (!connection) return std::nullopt;
  return connection->write(std::move(frame));
}

}  // namespace corvia::agent
