// One HTTP request and its reply, as handlers see them; the wire format stays behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/handles.hpp"
#include "common/http_client.hpp"
#include "launcher/server/http/limits.hpp"
#include "launcher/server/http/query.hpp"

namespace corvia::server {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target
  std::string path;    // percent-decoded path
  std::string rawQuery;
  QueryValues query;
  HeaderList headers;

  // First value of the header, compared without letter case; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct ResponseHead {
  int status = 200;
  HeaderList headers;

  // Replaces every earlier value of the header.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  [[nodiscard]] std::string get(std::string_view name) const;
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  [[nodiscard]] virtual const Request& request() const = 0;
  // The next piece of the request body: 0 at its end, an error when the client is gone.
  virtual Result<std::size_t> readSome(std::span<char> buffer) = 0;
  // The whole request body; fails when it is longer than `limit`.
  Result<std::string> readBody(std::size_t limit);
  // The request's Content-Length; nullopt when it sent none (chunked or no body).
  [[nodiscard]] virtual std::optional<std::uint64_t> contentLength() const = 0;

  // Sends the status line and headers. With a length the body must be exactly that many
  // bytes; without one it is sent chunked and ends with finish(). Every write returns false
  // once the client is gone.
  virtual bool start(const ResponseHead& head, std::optional<std::uint64_t> contentLength) = 0;
  virtual bool write(std::span<const std::string_view> pieces) = 0;
  bool write(std::string_view data) {
    const std::string_view pieces[] = {data};
    return write(pieces);
  }
  // Copies `length` bytes of the file from `offset` straight from the kernel.
  virtual bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Ends a chunked body properly.
  virtual bool finish() = 0;
  // Drops the connection without ending the body, so the client sees a failed transfer.
  virtual void abort() = 0;
  // Waits up to `timeout` and tells whether the client has closed its side.
  virtual bool waitClientGone(std::chrono::milliseconds timeout) = 0;
};

using Handler = std::function<void(Exchange&)>;

// Reads requests from the non-blocking connection and runs the handler for each, as long as
// the next one is already buffered; the first head must be complete by `headDeadline`. No
// exception escapes. True when the connection is idle and may carry another request; false
// when it must be closed.
bool serveRequests(int connection, const Handler& handler, const ServerLimits& limits,
                   Clock::time_point headDeadline);

}  // namespace corvia::server
