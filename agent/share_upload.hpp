// The service's end of a shared-link relay: "/api/share/upload_chunk_bin" takes the size
// announcement, the chunks by offset and the end-of-file marker of one request id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

inline constexpr std::size_t kUploadErrorExcerpt = 512;

// Fails when a request cannot be made for `url` (the URL as it may be logged).
Status checkRequestURL(std::string_view url);

// One relay's uploads; safe to use from several threads at once.
class ShareUploads {
 public:
  ShareUploads(HttpClient& client, std::string_view serviceURL, std::string requestID);

  // The error every call returns when the endpoint's URL cannot make a request.
  [[nodiscard]] const Status& buildable() const { return buildable_; }
  // The answer's status is not examined: only a transport failure is an error.
  Status shareSetFileSize(std::int64_t size);
  Status shareBinaryUploadAt(std::string data, std::int64_t offset);
  Status shareBinaryUpload(std::string data, bool eof);

 private:
  Result<HttpResponse> post(HeaderList headers, std::string body);

  HttpClient& client_;
  const std::string url_;
  const std::string requestID_;
  const Status buildable_;
};

}  // namespace corvia::agent
