// Streamed multipart/form-data bodies: parts are read piece by piece, never held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvia::server {

// The boundary of a multipart/form-data or multipart/mixed Content-Type; an error for any other.
Result<std::string> multipartBoundary(std::string_view contentType);

// What a part's Content-Disposition names.
struct PartHead {
  std::string formName;  // empty unless the disposition is form-data
  std::string fileName;  // as the client sent it
};

class MultipartReader {
 public:
  // Gives the next bytes of the body: 0 at its end, an error when it cannot.
  using Source = std::function<Result<std::size_t>(std::span<char>)>;

  MultipartReader(Source source, std::string_view boundary);

  // Skips what is left of the current part (or the preamble) and reads the next part's head;
  // nullopt after the closing delimiter.
  Result<std::optional<PartHead>> nextPart();
  // The next piece of the current part's content, valid until the next call; empty at its end.
  Result<std::string_view> readContent();

 private:
  enum class State { content, delimiter, done };
  struct Scan {
    std::size_t content = 0;  // bytes that are surely content
    bool delimiter = false;   // a delimiter follows them
  };

  [[nodiscard]] std::string_view available() const;
  [[nodiscard]] Scan scanContent(std::string_view view) const;
  Status fill();
  Result<std::string> readLine();
  Result<bool> readDelimiterTail();
  Result<PartHead> readHead();

  Source source_;
  std::string delimiter_;  // CRLF, "--" and the boundary
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::content;
};

}  // namespace corvia::server
