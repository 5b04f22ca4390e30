// HTTP client over libcurl with the controls both programs need.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvia {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

// RFC 9110 token (non-empty), which header names and methods are made of.
bool isHttpToken(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::string body{};
  // Streamed request body of undeclared length (sent chunked) when set: fills the span
  // and returns the byte count, 0 at the end, or an error to abort the transfer.
  std::function<Result<std::size_t>(std::span<char>)> bodySource{};
  // Called once with the final response's status and headers (its body still empty), before
  // any onBody call; returning false aborts.
  std::function<bool(const HttpResponse&)> onHeaders{};
  // Streamed response body when set: called per piece; returning false aborts.
  std::function<bool(std::string_view)> onBody{};
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 means none
  std::size_t maxBody = 0;  // a held response body longer than this aborts the exchange; 0 means none
  // The most a single read from the connection hands to onBody; 0 means libcurl's default.
  std::size_t readSize = 0;
  bool followRedirects = true;
  std::stop_token stop{};  // a stop request aborts the transfer promptly
};

struct HttpResponse {
  long status = 0;
  HeaderList headers{};
  std::string body{};  // empty when onBody took the body
  // First value of the header, compared without letter case; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// Which redirects a client follows: any, as a standard client does; or only those that stay on
// the request's own origin (scheme, host and port), a redirect elsewhere being the response
// itself. A client that adds headers of its own (an identity, say) takes the second: following
// elsewhere would carry them and, for 307 and 308, the body to a host the caller never chose.
enum class RedirectScope { sameOrigin, anyOrigin };

struct HttpClientOptions {
  bool keepAlive = true;
  bool http11Only = false;
  bool proxyFromEnvironment = true;
  std::size_t maxIdleConnections = 4;
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  RedirectScope redirects = RedirectScope::anyOrigin;
};

// Thread-safe; keeps idle connections for reuse when keep-alive is on.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with "<Method> \"<url>\": <cause>" on transport errors; any status is a response.
  Result<HttpResponse> perform(const HttpRequest& request);

 private:
  // A libcurl easy handle (libcurl's CURL is void), freed in the source file so that this
  // header needs no libcurl include.
  struct CurlEasyDeleter {
    void operator()(void* handle) const noexcept;
  };
  using CurlEasy = std::unique_ptr<void, CurlEasyDeleter>;

  CurlEasy takeHandle();
  void returnHandle(CurlEasy handle);

  HttpClientOptions options_;
  std::mutex idleMutex_;
  std::vector<CurlEasy> idle_;
};

}  // namespace corvia
