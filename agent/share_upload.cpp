// POSTs to the service's relay upload endpoint, each with an explicit Content-Length.
#include "agent/share_upload.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvia::agent {
namespace {

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test, so
  // non-ASCII text would count as control characters.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The scheme as URL parsers read it: a letter, then letters, digits, "+", "-" or ".".
bool hasScheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const auto scheme = url.substr(0, end);
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto isSchemeChar = [&](char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  return isLetter(scheme.front()) && std::ranges::all_of(scheme, isSchemeChar);
}

Status acceptedOrError(const HttpResponse& response) {
  if (response.status == 200) return {};
  return fail("upload_chunk_bin status " + std::to_string(response.status) + ": " + response.body);
}

}  // namespace

// The control character test comes first, so a URL with both faults reports that one. The message
// quotes the whole URL, which is why the relay passes its local one without the query.
Status checkRequestURL(std::string_view url) {
  const auto failure = [url](std::string_view cause) {
    return fail("parse " + goQuote(url) + ": " + std::string(cause));
  };
  if (std::ranges::any_of(url, isControl)) return failure("net/url: invalid control character in URL");
  if (!hasScheme(url)) return failure("missing protocol scheme");
  return {};
}

// buildable_ is computed from url_, so url_ must stay declared before it in the class: members are
// initialised in declaration order.
ShareUploads::ShareUploads(HttpClient& client, std::string_view serviceURL, std::string requestID)
    : client_(client),
      url_(std::string(serviceURL) + "/api/share/upload_chunk_bin"),
      requestID_(std::move(requestID)),
      buildable_(checkRequestURL(url_)) {}

Status ShareUploads::shareSetFileSize(std::int64_t size) {
  const auto answer = post({{"X-File-Size", std::to_string(size)}}, {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Status ShareUploads::shareBinaryUploadAt(std::string data, std::int64_t offset) {
  const auto answer = post({{"X-Offset", std::to_string(offset)}}, std::move(data));
  if (!answer) return std::unexpected(answer.error());
  return acceptedOrError(*answer);
}

// The relay ends with empty data and eof set, which makes a POST with no body whose X-EOF header
// carries the meaning.
Status ShareUploads::shareBinaryUpload(std::string data, bool eof) {
  HeaderList headers;
  if (eof) headers.emplace_back("X-EOF", "true");
  const auto answer = post(std::move(headers), std::move(data));
  if (!answer) return std::unexpected(answer.error());
  return acceptedOrError(*answer);
}

// The answer's body holds at most its first kUploadErrorExcerpt bytes, all an error shows.
Result<HttpResponse> ShareUploads::post(HeaderList headers, std::string body) {
  // The request and the excerpt are locals and the other members are const, so concurrent uploads
  // share no changing state here except through client_.
  if (!buildable_) return std::unexpected(buildable_.error());
  std::string excerpt;
  HttpRequest request{.method = "POST", .url = url_};
  request.headers = {{"Content-Type", "application/octet-stream"}, {"X-Request-Id", requestID_}};
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  request.body = std::move(body);
  request.onBody = [&excerpt](std::string_view piece) {
    // With 500 bytes held, a 40-byte piece adds 12 and later pieces add none. Returning true lets
    // the transfer run to its end, so a long reply does not turn into a transport error.
    excerpt.append(piece.substr(0, kUploadErrorExcerpt - std::min(excerpt.size(), kUploadErrorExcerpt)));
    return true;
  };
  auto answer = client_.perform(request);
  if (answer) answer->body = std::move(excerpt);
  return answer;
}

}  // namespace corvia::agent
