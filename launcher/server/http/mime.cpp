// Content types: the extension table and content sniffing.
#include "launcher/server/http/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "common/text.hpp"

namespace corvia::server {
namespace {

using namespace std::string_view_literals;

// Content sniffing follows the WHATWG MIME Sniffing standard in the order and with the type
// names Go's net/http uses, so files are labelled as browsers expect.
constexpr std::size_t kSniffLength = 512;
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Selects the matcher in matches(): pattern and htmlTag compare against the entry's own bytes,
// while mp4 and webm parse a container header and leave pattern and mask empty.
enum class SignatureKind { pattern, htmlTag, mp4, webm };

// One row of the sniffing table. A non-empty mask must be as long as the pattern, because
// matchesPattern reads both at the same index.
struct Signature {
  SignatureKind kind;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte of the pattern must match
  std::string_view type;
  // When set, matching starts at the first non-whitespace byte, so "\n  <html>" is still
  // recognised; binary formats keep their fixed offsets.
  bool skipWhitespace = false;
};

constexpr Signature htmlTag(std::string_view tag) {
  return {SignatureKind::htmlTag, tag, {}, kHtmlType, true};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {SignatureKind::pattern, pattern, {}, type};
}
// A pattern byte must be zero wherever its mask bits are zero: only the data is masked before the
// comparison, so any other value could not match.
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {SignatureKind::pattern, pattern, mask, type};
}

// Order matters, since detectContentType returns the first match. Patterns containing zero bytes
// need the sv suffix; built from a plain literal, the view would end at the first zero. The "\x41"
// spellings stand for "A", which written directly after "\x00" would be read as another hex digit
// of that escape.
constexpr std::array kSignatures{
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    Signature{SignatureKind::pattern, "<?xml", {}, "text/xml; charset=utf-8", true},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks, matched over four bytes as Go does: a mark alone is not enough.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    exact(".snd", "audio/basic"),
    masked("FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Signature{SignatureKind::mp4, {}, {}, "video/mp4"},
    Signature{SignatureKind::webm, {}, {}, "video/webm"},
    // Embedded OpenType: 34 bytes of anything, then "LP".
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    // RAR's own signatures (RAR 1.5 to 4, and 5): the sniffing standard's are known wrong.
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61sm"sv, "application/wasm"),
};

// Goes through unsigned char because plain char may be signed, and 0xFF would then compare as -1.
// There is no bounds check, so callers test the size first.
unsigned char byteAt(std::string_view data, std::size_t index) {
  return static_cast<unsigned char>(data[index]);
}

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool isTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and escape
// (0x1B) are left out, and so are bytes from 0x80 up, which keeps UTF-8 text from counting as
// binary.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matchesPattern(std::string_view data, const Signature& signature) {
  if (data.size() < signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    const unsigned char mask = signature.mask.empty() ? 0xFF : byteAt(signature.mask, i);
    // A zero mask byte turns the data byte into 0, which equals the pattern's 0: the four size
    // bytes after "RIFF" may hold anything, and the name after them decides between WebP, AVI and
    // WAVE.
    if ((byteAt(data, i) & mask) != byteAt(signature.pattern, i)) return false;
  }
  return true;
}

// The tag's letters match in either case and a space or ">" must end it.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  // Equal length is refused too, because the terminator after the tag has to be present as well.
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = byteAt(data, i);
    // Clearing bit 0x20 raises a lower-case letter: "h" (0x68) becomes "H" (0x48). It is done only
    // where the tag has a letter, so "<" and "!" must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != byteAt(tag, i)) return false;
  }
  // The terminator keeps short tags from claiming longer ones: "<body>" fails the "<B" entry at
  // "o" and goes on to match "<BODY".
  return isTagTerminator(byteAt(data, tag.size()));
}

// Reads four bytes unchecked; the caller must have made sure they exist.
std::uint32_t bigEndian32(std::string_view data) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | byteAt(data, i);
  return value;
}

// An "ftyp" box whose brands name mp4; the major brand's version field is skipped.
bool matchesMp4(std::string_view data) {
  // Room for the box size, "ftyp" and the major brand, four bytes each.
  if (data.size() < 12) return false;
  const std::uint64_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed data, so a box longer than 512 bytes is not
  // recognised. This also keeps each substr in the loop below in range.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 the brands looked at start at 8, 16 and 20. Three letters are compared,
  // so "mp41" and "mp42" both count.
  for (std::uint64_t at = 8; at < boxSize; at += 4) {
    if (at != 12 && data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length of an EBML variable-size integer, told by its first byte's leading zero bits.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  // 0x84 has its top bit set and gives 1, 0x40 gives 2; the cap makes 0x00 give 8, like 0x01.
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header whose DocType element (0x4282) says "webm", possibly after zero padding.
bool matchesWebm(std::string_view data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  // The element is searched for byte by byte rather than by walking the header's elements, and
  // only while its offset is below 38.
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data.substr(at, 2) != "\x42\x82"sv) continue;
    at += 2;
    if (at >= data.size()) return false;
    // Steps over the size field to the content; the size itself is not used. For 42 82 84 "webm"
    // this moves one byte, onto the "w".
    at += vintLength(byteAt(data, at));
    // Gives up unless more than four bytes remain. The subtraction cannot wrap, as the magic
    // number above guarantees at least four bytes.
    if (at >= data.size() - 4) return false;
    const std::size_t content = data.find_first_not_of('\0', at);
    if (content != std::string_view::npos && data.substr(content).starts_with("webm")) return true;
  }
  return false;
}

bool matches(const Signature& signature, std::string_view data, std::size_t firstNonWhitespace) {
  // For input that is all whitespace the offset equals the size, and substr then yields an empty
  // view instead of throwing.
  const std::string_view from = signature.skipWhitespace ? data.substr(firstNonWhitespace) : data;
  switch (signature.kind) {
    case SignatureKind::pattern:
      return matchesPattern(from, signature);
    case SignatureKind::htmlTag:
      return matchesHtmlTag(from, signature.pattern);
    case SignatureKind::mp4:
      return matchesMp4(from);
    case SignatureKind::webm:
      return matchesWebm(from);
  }
  return false;
}

// These entries override the system's file, so the types listed here are the same on every
// machine.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltinTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::string_view kSystemTypesFile = "/etc/mime.types";

// Text without a declared charset is served as UTF-8, the encoding of the files users keep.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

// mime.types lines: a type followed by its extensions; "#" starts a comment. A later line
// wins over an earlier one for the same extension.
void loadSystemTypes(std::unordered_map<std::string, std::string>& types) {
  // If the file cannot be opened, the loop below does not run and only the built-in types remain.
  std::ifstream file{std::string(kSystemTypesFile)};
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type.starts_with('#')) continue;
    type = withCharset(toLowerASCII(type));
    // The condition itself extracts the next word. "text/plain txt LOG # notes" stores ".txt" and
    // ".log", both as "text/plain; charset=utf-8", and stops at "#".
    for (std::string extension; fields >> extension && !extension.starts_with('#');) {
      types["." + toLowerASCII(extension)] = type;
    }
  }
}

const std::unordered_map<std::string, std::string>& extensionTypes() {
  // Built once, on the first call, with initialisation that is thread-safe in C++; later edits to
  // the system file are not seen until a restart.
  static const auto types = [] {
    std::unordered_map<std::string, std::string> table;
    loadSystemTypes(table);
    // Must come after loadSystemTypes, since the later assignment wins.
    for (const auto& [extension, type] : kBuiltinTypes) {
      table[std::string(extension)] = type;
    }
    return table;
  }();
  return types;
}

}  // namespace

// Keys are stored with their dot, so "html" without one finds nothing.
std::string typeByExtension(std::string_view extension) {
  const auto& types = extensionTypes();
  const auto found = types.find(toLowerASCII(extension));
  return found == types.end() ? std::string() : found->second;
}

std::string detectContentType(std::string_view head) {
  const std::string_view data = head.substr(0, kSniffLength);
  std::size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < data.size() && isWhitespace(byteAt(data, firstNonWhitespace))) {
    ++firstNonWhitespace;
  }
  // Empty input matches no signature and holds no binary byte, so it ends up as plain text.
  for (const Signature& signature : kSignatures) {
    if (matches(signature, data, firstNonWhitespace)) return std::string(signature.type);
  }
  // Fallback when no signature fits: a single binary byte in the sniffed part makes it a byte
  // stream, otherwise it is text.
  const bool binary =
      std::ranges::any_of(data, [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace corvia::server
