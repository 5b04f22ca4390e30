// multipart/form-data: boundaries from Content-Type, parts read through any cut of the body.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "launcher/server/uploads/multipart.hpp"

namespace corvia::server {
namespace {

using namespace std::string_literals;

struct ReadPart {
  std::string formName;
  std::string fileName;
  std::string content;
  friend bool operator==(const ReadPart&, const ReadPart&) = default;
  // gtest uses this operator to print parts in failure messages; giving the size instead of the
  // content keeps them short even for large or binary parts.
  friend std::ostream& operator<<(std::ostream& out, const ReadPart& part) {
    return out << "{" << part.formName << ", " << part.fileName << ", " << part.content.size() << " bytes}";
  }
};

// Every part of the body, delivered to the reader `piece` bytes at a time.
Result<std::vector<ReadPart>> readAll(const std::string& body, const std::string& boundary, std::size_t piece) {
  std::size_t position = 0;
  MultipartReader reader(
      [&](std::span<char> buffer) -> Result<std::size_t> {
        // Gives the least of the piece size, the room in the buffer and what is left of the body.
        // Once the body is used up this is 0, which tells the reader that the input has ended.
        const std::size_t n = std::min({piece, buffer.size(), body.size() - position});
        body.copy(buffer.data(), n, position);
        position += n;
        return n;
      },
      boundary);
  std::vector<ReadPart> parts;
  for (;;) {
    // There are three outcomes: an error, which drops the parts read so far, an empty optional
    // after the closing delimiter, and the head of the next part.
    auto head = reader.nextPart();
    if (!head) return std::unexpected(head.error());
    if (!*head) return parts;
    ReadPart part{(*head)->formName, (*head)->fileName, {}};
    for (;;) {
      // An empty chunk marks the end of this part, and a part without content gives one at the
      // first read. Reading up to it leaves the reader ready for nextPart.
      auto content = reader.readContent();
      if (!content) return std::unexpected(content.error());
      if (content->empty()) break;
      part.content += *content;
    }
    parts.push_back(std::move(part));
  }
}

// The final line break belongs to the delimiter that must follow, not to the content. The caller
// adds that delimiter or the closing one.
std::string filePart(const std::string& boundary, const std::string& disposition, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// One byte at a time cuts through every delimiter and header, 4093 falls out of step with buffers
// sized in powers of two, and npos fills whatever buffer the reader offers.
constexpr std::size_t kPieces[] = {1, 3, 4093, std::string::npos};

TEST(MultipartBoundary, FromContentType) {
  // Type and parameter names match in any case, and a quoted value may contain spaces and
  // semicolons. An empty value, an unclosed quote or a type other than form-data and mixed gives
  // no boundary.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/mixed; boundary=x", "x"},
      {"multipart/form-data; charset=utf-8; boundary=zz;", "zz"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/byteranges; boundary=x", std::nullopt},
      {"text/plain; boundary=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [contentType, boundary] : cases) {
    const auto got = multipartBoundary(contentType);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, boundary) << contentType;
  }
}

TEST(MultipartReader, ReadsPartsWhereverTheBodyIsCut) {
  const std::string b = "xYz";
  // Content that starts like a delimiter without being one.
  const std::string tricky = "a\r\n--xY\r\n--xYzQ\r\n--xYz-x\r\n-";
  // "\r\n--xYzQ" matches a whole delimiter before the next byte rules it out, and "--xYz-x" has
  // only one of the two closing dashes; all those bytes must come back as content. The text before
  // the first delimiter and after the closing one is dropped, and blanks after a delimiter are
  // allowed.
  const std::string body = "preamble line\r\n" +
                           filePart(b, "form-data; name=\"files\"; filename=\"one.txt\"", tricky) +
                           filePart(b, "form-data; name=\"files\"; filename=\"empty.bin\"", "") +
                           "--" + b + " \t\r\nCONTENT-DISPOSITION: form-data; name=note\r\n\r\nhello\r\n" +
                           "--" + b + "--\r\nepilogue";
  const std::vector<ReadPart> expected = {
      {"files", "one.txt", tricky}, {"files", "empty.bin", ""}, {"note", "", "hello"}};
  for (const std::size_t piece : kPieces) {
    const auto parts = readAll(body, b, piece);
    ASSERT_TRUE(parts) << parts.error().message << " piece " << piece;
    EXPECT_EQ(*parts, expected) << "piece " << piece;
  }
}

TEST(MultipartReader, ClosingDelimiterMayEndTheBody) {
  // No line break follows the closing dashes, so the reader must accept the end of input there
  // without waiting for more bytes.
  const std::string body = filePart("b", "form-data; name=files; filename=a", "x") + "--b--";
  for (const std::size_t piece : kPieces) {
    const auto parts = readAll(body, "b", piece);
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(*parts, (std::vector<ReadPart>{{"files", "a", "x"}}));
  }
}

TEST(MultipartReader, DispositionNames) {
  struct Case {
    std::string disposition;
    std::string formName;
    std::string fileName;
  };
  // In a quoted value a backslash escapes only a quote or another backslash, so the single ones in
  // "C:\fakepath\x.jpg" survive. A malformed parameter list leaves both names empty but the part
  // is still read. A disposition other than form-data gives no form name, though its file name is
  // kept.
  const std::vector<Case> cases = {
      {"form-data; name=\"files\"; filename=\"a\\\"b.txt\"", "files", "a\"b.txt"},
      {"form-data; name=\"files\"; filename=\"C:\\fakepath\\x.jpg\"", "files", "C:\\fakepath\\x.jpg"},
      {"form-data; name=\"files\"; filename=\"dir\\\\x.jpg\"", "files", "dir\\x.jpg"},
      {"Form-Data; NAME=files; FileName=plain.txt", "files", "plain.txt"},
      {"form-data; name=\"files\"", "files", ""},
      {"attachment; name=\"files\"; filename=\"a.txt\"", "", "a.txt"},
      {"form-data; name=\"files\"; filename=\"open", "", ""},
      {"form-data; name=files filename=a.txt", "", ""},
  };
  for (const auto& c : cases) {
    const auto parts = readAll(filePart("b", c.disposition, "x") + "--b--\r\n", "b", std::string::npos);
    ASSERT_TRUE(parts) << c.disposition << ": " << parts.error().message;
    EXPECT_EQ(*parts, (std::vector<ReadPart>{{c.formName, c.fileName, "x"}})) << c.disposition;
  }
}

TEST(MultipartReader, LargeContentNearDelimiterPrefixes) {
  // Only the bytes of a delimiter's start, so prefixes of it straddle every buffer refill.
  std::mt19937 random(3);
  std::string content(700 * 1024, '\0');
  // The boundary ends in "x", which is not among these four characters. The content can therefore
  // reach "\r\n--bb" but never hold a complete delimiter.
  for (char& c : content) c = "\r\n-b"[random() % 4];
  const std::string body = filePart("bbx", "form-data; name=files; filename=big", content) + "--bbx--\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{65536}, std::string::npos}) {
    const auto parts = readAll(body, "bbx", piece);
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_EQ(parts->size(), 1u);
    // Comparing inside EXPECT_TRUE avoids printing two strings of 700 KB when they differ.
    EXPECT_TRUE(parts->front().content == content) << "piece " << piece;
  }
}

TEST(MultipartReader, BrokenBodiesFail) {
  // This part is complete but lacks a closing delimiter. Cutting four bytes from its end leaves
  // "da" of "data", which ends the body in the middle of the content.
  const std::string part = filePart("b", "form-data; name=files; filename=a", "data");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty body", ""},
      {"no delimiter at all", "just text\r\n"},
      {"ends inside a part", part.substr(0, part.size() - 4)},
      {"ends without a closing delimiter", part},
      {"ends inside a head", "--b\r\nContent-Disposition: form-data"},
      {"header line without a colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
      {"junk after a delimiter", "--b \tjunk\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"head too long", "--b\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\nx\r\n--b--"},
  };
  for (const auto& [what, body] : cases) {
    for (const std::size_t piece : kPieces) {
      // Some bodies fail in nextPart and others in readContent; readAll returns either error, so
      // the check covers both.
      EXPECT_FALSE(readAll(body, "b", piece)) << what << ", piece " << piece;
    }
  }
}

TEST(MultipartReader, SourceErrorsPassThrough) {
  MultipartReader reader([](std::span<char>) -> Result<std::size_t> { return fail("read body: gone"); }, "b");
  const auto head = reader.nextPart();
  ASSERT_FALSE(head);
  // The source's own message must arrive unchanged, not turned into a complaint about the body's
  // format.
  EXPECT_EQ(head.error().message, "read body: gone");
}

}  // namespace
}  // namespace corvia::server
