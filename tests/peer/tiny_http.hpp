// Just enough HTTP/1.1 for the test peer's control endpoint: one request per connection,
// bodies by Content-Length, answers with permissive CORS so a test page may call it.
#pragma once

#include <functional>
#include <string>

namespace corvia::testpeer {

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

using Handler = std::function<Reply(const Request&)>;

// Listens on host:port (port 0: any), writes the bound port to `portFile` when given, and serves
// each connection on its own thread until the process ends.
[[noreturn]] void serveForever(const std::string& host, int port, const std::string& portFile, const Handler& handler);

}  // namespace corvia::testpeer
