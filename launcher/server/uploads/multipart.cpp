// multipart/form-data parsing over a bounded buffer, as RFC 7578 and RFC 2046 describe it.
#include "launcher/server/uploads/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/text.hpp"

namespace corvia::server {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// RFC 2046 allows 70 characters; the limit only keeps a delimiter far smaller than the buffer.
constexpr std::size_t kMaxBoundary = 1024;
constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
constexpr auto npos = std::string_view::npos;

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && kSpecials.find(c) == npos;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

std::string consumeToken(std::string_view& text) {
  const auto length = static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), isTokenChar) - text.begin());
  std::string token(text.substr(0, length));
  text.remove_prefix(length);
  return token;
}

// A backslash escapes only a special character: some browsers send Windows paths with bare
// backslashes in file names.
std::optional<std::string> consumeQuoted(std::string_view& text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < text.size() && kSpecials.find(text[i + 1]) != npos) c = text[++i];
    value += c;
  }
  return std::nullopt;
}

// A header value of the form "type; name=value; ...", as Content-Type and Content-Disposition.
struct MediaType {
  std::string value;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  [[nodiscard]] std::string param(std::string_view name) const {
    for (const auto& [key, text] : params) {
      if (key == name) return text;
    }
    return {};
  }
};

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType media;
  const auto semicolon = text.find(';');
  media.value = toLowerASCII(trimSpace(text.substr(0, semicolon)));
  if (media.value.empty()) return std::nullopt;
  text = semicolon == npos ? std::string_view() : text.substr(semicolon);
  for (;;) {
    skipBlanks(text);
    if (text.empty()) return media;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skipBlanks(text);
    if (text.empty()) return media;
    std::string name = toLowerASCII(consumeToken(text));
    skipBlanks(text);
    if (name.empty() || !text.starts_with('=')) return std::nullopt;
    text.remove_prefix(1);
    skipBlanks(text);
    std::optional<std::string> value;
    if (text.starts_with('"')) {
      value = consumeQuoted(text);
    } else if (auto token = consumeToken(text); !token.empty()) {
      value = std::move(token);
    }
    if (!value) return std::nullopt;
    media.params.emplace_back(std::move(name), std::move(*value));
  }
}

// What follows a possible delimiter: +1 it is one ("--", blanks or a line end), -1 it is
// content that merely starts like one, 0 more bytes are needed to tell.
int matchAfter(std::string_view rest, bool eof) {
  if (rest.empty()) return eof ? 1 : 0;
  const char c = rest.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (rest.size() == 1) return eof ? -1 : 0;
  return rest[1] == '-' ? 1 : -1;
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  const auto media = parseMediaType(contentType);
  if (!media || (media->value != "multipart/form-data" && media->value != "multipart/mixed")) {
    return fail("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = media->param("boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) return fail("no usable multipart boundary");
  return boundary;
}

MultipartReader::MultipartReader(Source source, std::string_view boundary)
    : source_(std::move(source)), delimiter_("\r\n--" + std::string(boundary)), buffer_(kBufferSize) {
  // A line break in front lets the delimiter at the very start of the body match like the others.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
}

Result<std::optional<PartHead>> MultipartReader::nextPart() {
  while (state_ == State::content) {
    if (auto piece = readContent(); !piece) return std::unexpected(piece.error());
  }
  if (state_ == State::done) return std::nullopt;
  auto closing = readDelimiterTail();
  if (!closing) return std::unexpected(closing.error());
  if (*closing) {
    state_ = State::done;
    return std::nullopt;
  }
  auto head = readHead();
  if (!head) return std::unexpected(head.error());
  state_ = State::content;
  return std::optional<PartHead>(std::move(*head));
}

Result<std::string_view> MultipartReader::readContent() {
  if (state_ != State::content) return std::string_view();
  for (;;) {
    const std::string_view view = available();
    const Scan scan = scanContent(view);
    if (scan.content > 0) {
      begin_ += scan.content;
      return view.substr(0, scan.content);
    }
    if (scan.delimiter) {
      begin_ += delimiter_.size();
      state_ = State::delimiter;
      return std::string_view();
    }
    if (eof_) return fail("multipart: unexpected end of body");
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
}

std::string_view MultipartReader::available() const {
  return {buffer_.data() + begin_, end_ - begin_};
}

MultipartReader::Scan MultipartReader::scanContent(std::string_view view) const {
  for (std::size_t from = 0;;) {
    const auto found = view.find(delimiter_, from);
    if (found == npos) {
      // Keep back a tail that may be the start of a delimiter cut by the buffer's end.
      const std::size_t keep = std::min(view.size(), delimiter_.size() - 1);
      for (std::size_t at = std::max(from, view.size() - keep); at < view.size(); ++at) {
        if (std::string_view(delimiter_).starts_with(view.substr(at))) return {at, false};
      }
      return {view.size(), false};
    }
    if (found > 0) return {found, false};
    const int match = matchAfter(view.substr(delimiter_.size()), eof_);
    if (match >= 0) return {0, match > 0};
    from = 1;
  }
}

Status MultipartReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return fail("multipart: line too long");
  auto got = source_(std::span(buffer_).subspan(end_));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) eof_ = true;
  end_ += *got;
  return {};
}

Result<std::string> MultipartReader::readLine() {
  for (;;) {
    const std::string_view view = available();
    if (const auto end = view.find("\r\n"); end != npos) {
      std::string line(view.substr(0, end));
      begin_ += end + 2;
      return line;
    }
    if (view.size() > kMaxHeadBytes) return fail("multipart: line too long");
    if (eof_) return fail("multipart: unexpected end of body");
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
}

// After a delimiter: "--" closes the body (the epilogue is ignored); otherwise only blanks,
// the transport padding, may precede the line end.
Result<bool> MultipartReader::readDelimiterTail() {
  while (available().size() < 2 && !eof_) {
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
  if (available().starts_with("--")) return true;
  auto line = readLine();
  if (!line) return std::unexpected(line.error());
  if (line->find_first_not_of(" \t") != std::string::npos) return fail("multipart: malformed delimiter line");
  return false;
}

Result<PartHead> MultipartReader::readHead() {
  PartHead head;
  bool disposition = false;
  std::size_t bytes = 0;
  for (;;) {
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return head;
    bytes += line->size();
    if (bytes > kMaxHeadBytes) return fail("multipart: part head too long");
    const auto colon = line->find(':');
    if (colon == std::string::npos) return fail("multipart: malformed header line");
    if (disposition || toLowerASCII(trimSpace(line->substr(0, colon))) != "content-disposition") continue;
    disposition = true;
    // A disposition that cannot be read names nothing, so the part is skipped like any unnamed one.
    if (const auto media = parseMediaType(std::string_view(*line).substr(colon + 1))) {
      head.fileName = media->param("filename");
      if (media->value == "form-data") head.formName = media->param("name");
    }
  }
}

}  // namespace corvia::server
