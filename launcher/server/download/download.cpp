// Single-file downloads: conditional requests, byte ranges, content types.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <variant>

#include "common/crypto.hpp"
#include "common/handles.hpp"
#include "common/text.hpp"
#include "launcher/server/download/download_names.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/http/http_range.hpp"
#include "launcher/server/http/mime.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

// Answers a download by turning an open file and the request's headers into a status, a head and a
// list of body pieces. handleDownload confines and opens the path, then serveContent decides in a
// fixed order: the date conditions first, then If-Range, which may drop the Range header, and last
// the ranges. The body is the whole file, one span, or a multipart list that alternates text and
// spans. sendBody sends that list and takes the announced length from the same pieces. Size and
// time are taken once at opening and used for the whole reply.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  // Zero stands for an unknown time: no Last-Modified is sent and the two date conditions are
  // skipped, while an If-Range fails.
  std::time_t mtime = 0;  // whole seconds: HTTP dates carry no fraction
};

// A reply body as text pieces and file spans, so its length and its bytes come from one list.
struct FileSpan {
  std::uint64_t offset;
  std::uint64_t length;
};
using BodyPiece = std::variant<std::string, FileSpan>;

std::uint64_t bodyLength(const std::vector<BodyPiece>& pieces) {
  std::uint64_t total = 0;
  for (const auto& piece : pieces) {
    total += std::holds_alternative<std::string>(piece) ? std::get<std::string>(piece).size()
                                                        : std::get<FileSpan>(piece).length;
  }
  return total;
}

void sendBody(Exchange& exchange, ResponseHead& head, const OpenFile& file, const std::vector<BodyPiece>& pieces) {
  if (!exchange.start(head, bodyLength(pieces))) return;
  for (const auto& piece : pieces) {
    const bool sent = std::holds_alternative<std::string>(piece)
                          ? exchange.write(std::get<std::string>(piece))
                          : exchange.sendFile(file.fd.get(), std::get<FileSpan>(piece).offset,
                                              std::get<FileSpan>(piece).length);
    if (!sent) return;
  }
}

// Two ranges give five pieces: part header, span, part header, span, closing delimiter. The line
// break before a later delimiter belongs to the delimiter, not to the file's bytes; the first one
// opens the body and needs none.
std::vector<BodyPiece> multipartBody(const std::vector<ByteRange>& ranges, const std::string& type,
                                     std::uint64_t size, const std::string& boundary) {
  std::vector<BodyPiece> pieces;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    pieces.emplace_back((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                        ranges[i].contentRange(size) + "\r\nContent-Type: " + type + "\r\n\r\n");
    pieces.emplace_back(FileSpan{ranges[i].start, ranges[i].length});
  }
  pieces.emplace_back("\r\n--" + boundary + "--\r\n");
  return pieces;
}

// With none the header has no say, and the request goes on as if it had not been sent.
enum class Condition { none, holds, fails };

Condition unmodifiedSince(const Request& request, std::time_t mtime) {
  const auto since = parseHTTPDate(request.header("If-Unmodified-Since"));
  if (!since || mtime == 0) return Condition::none;
  return mtime <= *since ? Condition::holds : Condition::fails;
}

// Here fails means the file is no newer than the client's copy, which serveContent answers with
// 304.
Condition modifiedSince(const Request& request, std::time_t mtime) {
  if (request.method != "GET" && request.method != "HEAD") return Condition::none;
  const auto since = parseHTTPDate(request.header("If-Modified-Since"));
  if (!since || mtime == 0) return Condition::none;
  return mtime <= *since ? Condition::fails : Condition::holds;
}

// No entity tag is ever sent, so an If-Range holding one can never match.
Condition ifRange(const Request& request, std::time_t mtime) {
  if (request.method != "GET" && request.method != "HEAD") return Condition::none;
  const std::string value = request.header("If-Range");
  if (value.empty()) return Condition::none;
  const auto date = parseHTTPDate(value);
  // Equality rather than "no newer": with a date of 1000, a file whose time went back to 900 is
  // also a different version, and the client's partial copy must not be continued from it.
  return date && mtime != 0 && *date == mtime ? Condition::holds : Condition::fails;
}

std::string contentTypeOf(const OpenFile& file, const std::string& name) {
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    if (auto type = typeByExtension(name.substr(dot)); !type.empty()) return type;
  }
  std::array<char, 512> head{};
  // pread leaves the descriptor's offset alone. A failed read counts as zero bytes, so detection
  // gets an empty view.
  const ssize_t got = ::pread(file.fd.get(), head.data(), head.size(), 0);
  return detectContentType(std::string_view(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
}

// Standard content serving for an open file, as browsers' players and resumable downloads
// expect it.
void serveContent(Exchange& exchange, ResponseHead& head, const OpenFile& file, const std::string& name) {
  const Request& request = exchange.request();
  if (file.mtime != 0) head.set("Last-Modified", formatHTTPDate(file.mtime));
  if (unmodifiedSince(request, file.mtime) == Condition::fails) {
    head.status = 412;
    exchange.start(head, 0);
    return;
  }
  if (modifiedSince(request, file.mtime) == Condition::fails) {
    head.status = 304;
    head.remove("Content-Type");
    exchange.start(head, 0);
    return;
  }
  std::string rangeHeader = request.header("Range");
  // A stale partial copy must not be joined to new bytes, so the range is dropped and the file
  // goes out whole.
  if (!rangeHeader.empty() && ifRange(request, file.mtime) == Condition::fails) rangeHeader.clear();
  if (head.get("Content-Type").empty()) head.set("Content-Type", contentTypeOf(file, name));

  auto ranges = parseRange(rangeHeader, file.size);
  if (!ranges) {
    ResponseHead failed{416, {}};
    if (ranges.error() == RangeError::noOverlap) {
      failed.set("Content-Range", "bytes */" + std::to_string(file.size));
      return writeError(exchange, failed, "invalid range: failed to overlap");
    }
    return writeError(exchange, failed, "invalid range");
  }
  // For a 100-byte file, ranges of 60 and 50 bytes add up to 110 and are dropped, giving the whole
  // file. Overlap alone is allowed while the sum stays within the size.
  std::uint64_t requested = 0;
  for (const auto& range : *ranges) requested += range.length;
  // Ranges adding up to more than the file are a probe or a confused client: send it whole.
  if (requested > file.size) ranges->clear();

  head.set("Accept-Ranges", "bytes");
  std::vector<BodyPiece> pieces;
  if (ranges->size() == 1) {
    head.status = 206;
    head.set("Content-Range", ranges->front().contentRange(file.size));
    pieces.emplace_back(FileSpan{ranges->front().start, ranges->front().length});
  } else if (ranges->size() > 1) {
    head.status = 206;
    const std::string boundary = randHex(30);
    // Each part carries the file's own type, so this must read Content-Type before the next line
    // replaces it with the multipart one.
    pieces = multipartBody(*ranges, head.get("Content-Type"), file.size, boundary);
    head.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    pieces.emplace_back(FileSpan{0, file.size});
  }
  sendBody(exchange, head, file, pieces);
}

}  // namespace

void handleDownload(Exchange& exchange, const ServerContext& context) {
  const auto path = context.root.confine(exchange.request().query.get("path"));
  if (!path) return writeError(exchange, 403, "forbidden");
  auto opened = context.root.openRegular(*path);
  if (!opened) return writeError(exchange, 404, "not found");
  const OpenFile file{std::move(opened->fd), static_cast<std::uint64_t>(opened->info.st_size),
                      opened->info.st_mtim.tv_sec};

  const std::string name = baseName(*path);
  ResponseHead head = fileReplyHead();
  // Set before serveContent, which looks up or detects a type only when the head has none.
  if (const auto type = overrideContentType(name); !type.empty()) head.set("Content-Type", type);
  if (exchange.request().query.get("dl") == "1") head.set("Content-Disposition", attachmentDisposition(name));
  serveContent(exchange, head, file, name);
}

}  // namespace corvia::server
