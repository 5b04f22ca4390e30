// Session descriptions: real offers and answers of Chromium, aiortc and Firefox, edits that break
// them, hostile input, and our own descriptions read back.
#include "rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace corvia::rtc {
namespace {

// Captured on this machine (Chromium 156 headless, aiortc 1.4.0) inside a test network
// namespace, except firefox_offer.sdp: Firefox is not installed here, so that one is written
// after the format Firefox 128 gives (fingerprint at session level, mDNS, TCP and srflx
// candidates, end-of-candidates).
std::string readData(std::string_view name) {
  // The path starts from this source file, so the data is found beside it and need not be copied
  // to where the tests run.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "sdp" / name;
  // Binary mode keeps the CRLF line ends as captured; the helpers below search for '\r'.
  std::ifstream file(path, std::ios::binary);
  // A function that returns a value cannot use ASSERT, so a missing file is reported here and the
  // caller goes on with empty text.
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every '\r' goes, not just those before a line feed, which is enough to turn CRLF text into LF
// text.
std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// There is no default case, so compilers that check switches over enums can point out a new
// enumerator. The "?" covers values outside the enum and matches none of the expected texts.
std::string setupName(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::ActPass: return "actpass";
    case DtlsSetup::Active: return "active";
    case DtlsSetup::Passive: return "passive";
  }
  return "?";
}

// Every value of a description but the candidates' text and the digest, or the error.
std::string show(const Result<SessionDescription>& result) {
  if (!result) return "error: " + result.error().message;
  const SessionDescription& d = *result;
  // One line of words lets a table row state the whole result. "lite" and "end" appear just when
  // they are set, so comparing the full line also proves that they are absent.
  return "mid=" + d.mid + " ufrag=" + d.iceUfrag + " pwd=" + d.icePwd + (d.iceLite ? " lite" : "") +
         " fp=" + d.fingerprint.algorithm + " setup=" + setupName(d.setup) + " sctp=" + std::to_string(d.sctpPort) +
         " max=" + std::to_string(d.maxMessageSize) + " candidates=" + std::to_string(d.candidates.size()) +
         (d.endOfCandidates ? " end" : "");
}

// The text after the last "a=fingerprint:" of a description, to its line end.
std::string lastFingerprintText(std::string_view sdp) {
  // 14 is the length of "a=fingerprint:". The text must contain that line and have CRLF line ends,
  // because the end is found by its '\r'. Taking the last one matters for the audio and video
  // offer, where the other sections carry fingerprints too.
  const std::size_t start = sdp.rfind("a=fingerprint:") + 14;
  return std::string(sdp.substr(start, sdp.find('\r', start) - start));
}

// One row per file. The expected line is the complete output of show(), and an empty first
// candidate stands for a description without candidates.
struct RealDescription {
  std::string_view file;
  std::string_view type;
  std::string_view shown;
  std::string_view firstCandidate;
};

// The same rows also feed the truncation test and the write-and-read-back test, so a description
// added here is covered by those as well.
const RealDescription realDescriptions[] = {
    {"chromium_offer.sdp", "offer",
     "mid=0 ufrag=J0Ks pwd=dD94ruu8XwAaDIXW2l0Vqb5o fp=sha-256 setup=actpass sctp=5000 max=262144 candidates=1",
     "candidate:3251967382 1 udp 2113937151 10.231.0.1 47735 typ host generation 0 network-cost 999"},
    // The data section is the third; its candidate, not the audio section's, is taken.
    {"chromium_av_mdns_offer.sdp", "offer",
     "mid=2 ufrag=O1l6 pwd=rSwORNTKslOY9g5+kRVy7mK0 fp=sha-256 setup=actpass sctp=5000 max=262144 candidates=1",
     "candidate:2498343545 1 udp 2113937151 b764b6ff-dcda-43dd-8d4b-9712775157d2.local 57223 typ host generation 0 "
     "network-cost 999"},
    // aiortc still offers the form before RFC 8841: "DTLS/SCTP 5000" with a=sctpmap.
    {"aiortc_offer.sdp", "offer",
     "mid=0 ufrag=VbKW pwd=81g9T5gEmACHuUb7T0iRtg fp=sha-256 setup=actpass sctp=5000 max=65536 candidates=2 end",
     "candidate:d3b70512d1845a5823f99626fca77d4d 1 udp 2130706431 10.231.0.2 33207 typ host"},
    {"firefox_offer.sdp", "offer",
     "mid=0 ufrag=9f2b7c1e pwd=c8d3e1f09a7b4c2e6d5f8a9b0c1d2e3f fp=sha-256 setup=actpass sctp=5000 max=1073741823 "
     "candidates=3 end",
     "candidate:0 1 UDP 2122252543 4a0c5e7d-91b2-4f3e-8c6a-2d7e1f09b3a4.local 51378 typ host"},
    // Their answers to an offer of ours.
    {"chromium_answer.sdp", "answer",
     "mid=0 ufrag=t0Wk pwd=7Vm/lySD3WxacxM3luMmEu/g fp=sha-256 setup=active sctp=5000 max=262144 candidates=0", ""},
    {"aiortc_answer.sdp", "answer",
     "mid=0 ufrag=fm6W pwd=Jl5NJBaPQV4m4gvKzyRlDn fp=sha-256 setup=active sctp=5000 max=65536 candidates=2 end",
     "candidate:d3b70512d1845a5823f99626fca77d4d 1 udp 2130706431 10.231.0.2 55195 typ host"},
};

TEST(ParseSessionDescription, RealDescriptionsWithEitherLineEnd) {
  for (const RealDescription& real : realDescriptions) {
    const std::string crlf = readData(real.file);
    // Both variants have to give the same values, since a reader must accept lines that end in a
    // bare line feed.
    for (const std::string& sdp : {crlf, withoutCarriageReturns(crlf)}) {
      SCOPED_TRACE(std::string(real.file) + (sdp == crlf ? " CRLF" : " LF"));
      const auto description = parseSessionDescription(sdp, real.type);
      // This has to stop the test on a mismatch: the result may hold an error, and the lines below
      // dereference it.
      ASSERT_EQ(show(description), real.shown);
      EXPECT_EQ(description->type, real.type);
      // The expected digest is taken from the CRLF text in both rounds, as the helper needs the
      // '\r' to find the end of the line.
      EXPECT_EQ(description->fingerprint.text(), lastFingerprintText(crlf));
      EXPECT_EQ(description->candidates.empty() ? "" : description->candidates.front(), real.firstCandidate);
    }
  }
}

// One replacement of text. The new text is owned because many rows build it from several pieces.
struct Edit {
  std::string_view from;
  std::string to;
};

struct EditCase {
  std::string_view file;
  std::vector<Edit> edits;
  std::string_view type;
  // "error: …" exactly, or words that must all appear in show().
  std::string_view expected;
};

// Edits apply in order, each to the result of the one before and at the first match only. A text
// that is not found fails the test, because otherwise the row would quietly check an unchanged
// file.
std::string edited(std::string sdp, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    const std::size_t at = sdp.find(edit.from);
    EXPECT_NE(at, std::string::npos) << edit.from;
    if (at != std::string::npos) sdp.replace(at, edit.from.size(), edit.to);
  }
  return sdp;
}

void expectShown(const std::string& shown, std::string_view expected) {
  // Error texts contain spaces and are compared whole; matching them word by word would let
  // similar messages pass for one another.
  if (expected.starts_with("error: ")) {
    EXPECT_EQ(shown, expected);
    return;
  }
  std::istringstream words{std::string(expected)};
  for (std::string word; words >> word;) {
    // The spaces around both sides make it a match of whole words: "sctp=500" is not found in
    // "sctp=5000", and "max=0" not in "max=01".
    EXPECT_NE((" " + shown + " ").find(" " + word + " "), std::string::npos) << word << " in " << shown;
  }
}

constexpr std::string_view chromium = "chromium_offer.sdp";
constexpr std::string_view chromiumAv = "chromium_av_mdns_offer.sdp";
constexpr std::string_view aiortc = "aiortc_offer.sdp";
// Replacing this line with itself plus more lines puts attributes at session level, ahead of the
// first m= line.
constexpr std::string_view session = "t=0 0\r\n";  // the last session line before the attributes
// The fingerprint line of the Chromium offer with its line end, so that replacing it with nothing
// removes the line completely. The answer test further down uses the same digest.
constexpr std::string_view sha256Line =
    "a=fingerprint:sha-256 9E:50:43:DE:89:D8:4C:82:42:68:8E:2D:88:52:97:6E:A0:CB:A0:67:4A:5D:5C:0B:1E:29:15:7E:A8:25:"
    "3F:B3\r\n";
// Twenty bytes, the size of a SHA-1 digest, so a row that uses it fails or passes for reasons
// other than length.
constexpr std::string_view sha1Line = "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n";

// Each row changes a real description as little as it can, so that the expected value or error
// comes from that one change. Rows that expect success name just the words that matter to them.
TEST(ParseSessionDescription, EditedOffers) {
  // The rows sit on the limits. A ufrag needs four characters, so "J0K" fails; a password needs
  // 22, and the shortened one has 21. Port 65535 is read and 65536 refused; 18446744073709551616
  // is one more than 64 bits hold. A section with port 0 counts as rejected unless it is marked
  // bundle-only. In the older form the sctpmap line must name the same port as the m= line, so
  // changing one of them alone loses the section.
  const EditCase cases[] = {
      // Levels: the section's values win, the session's fill in.
      {chromium, {{session, "t=0 0\r\na=ice-ufrag:Sess\r\na=setup:passive\r\n"}}, "offer", "ufrag=J0Ks setup=actpass"},
      {chromium, {{"a=setup:actpass\r\n", ""}, {session, "t=0 0\r\na=setup:passive\r\n"}}, "offer", "setup=passive"},
      {chromium, {{session, "t=0 0\r\na=ice-lite\r\n"}}, "offer", "lite"},
      // Defaults when absent.
      {chromium, {{"a=setup:actpass\r\n", ""}}, "offer", "setup=actpass"},
      {"chromium_answer.sdp", {{"a=setup:active\r\n", ""}}, "answer", "setup=active"},
      {chromium, {{"a=sctp-port:5000\r\n", ""}, {"a=max-message-size:262144\r\n", ""}}, "offer", "sctp=5000 max=65536"},
      {chromium, {{"a=mid:0\r\n", ""}}, "offer", "mid=0"},
      {chromiumAv, {{"a=mid:2\r\n", ""}}, "offer", "mid=2"},  // the section's index
      // Values read.
      {chromium, {{"a=sctp-port:5000", "a=sctp-port:65535"}, {"size:262144", "size:0"}}, "offer", "sctp=65535 max=0"},
      {chromium, {{"a=mid:0", "a=mid:data"}}, "offer", "mid=data"},
      {chromium, {{"a=setup:actpass", "a=setup:passive"}}, "answer", "setup=passive"},
      {aiortc, {{"DTLS/SCTP 5000", "DTLS/SCTP 5001"}, {"sctpmap:5000", "sctpmap:5001"}}, "offer", "sctp=5001"},
      {chromium, {{sha256Line, std::string(sha1Line) + std::string(sha256Line)}}, "offer", "fp=sha-256"},
      {chromium, {{sha256Line, std::string(sha1Line)}}, "offer", "fp=sha-1"},
      {chromium, {{"a=ice-ufrag:J0Ks\r\n", "a=ice-ufrag:J0Ks \t\r\n"}, {session, "t=0 0\r\n\r\n \r\n"}}, "offer",
       "ufrag=J0Ks"},
      {chromium, {{"m=application 47735", "m=application 0"}, {"a=mid:0", "a=bundle-only\r\na=mid:0"}}, "offer",
       "mid=0"},
      {chromium, {{"a=max-message-size:262144", "a=end-of-candidates"}}, "offer", "max=65536 end"},
      // Missing or malformed.
      {chromium, {{"a=ice-ufrag:J0Ks\r\n", ""}}, "offer", "error: no ice-ufrag"},
      {chromium, {{"a=ice-ufrag:J0Ks", "a=ice-ufrag:J0K"}}, "offer", "error: bad ice-ufrag"},
      {chromium, {{"a=ice-ufrag:J0Ks", "a=ice-ufrag:J0K!"}}, "offer", "error: bad ice-ufrag"},
      {chromium, {{"a=ice-pwd:dD94ruu8XwAaDIXW2l0Vqb5o\r\n", ""}}, "offer", "error: no ice-pwd"},
      {chromium, {{"a=ice-pwd:dD94ruu8XwAaDIXW2l0Vqb5o", "a=ice-pwd:dD94ruu8XwAaDIXW2l0Vq"}}, "offer",
       "error: bad ice-pwd"},
      {chromiumAv, {{"a=ice-ufrag:O1l6\r\na=ice-pwd:rSwORNTKslOY9g5+kRVy7mK0\r\na=ice-options:trickle\r\n"
                     "a=fingerprint:sha-256 8D:40:66:9F:39:02:76:F4:1E:F5:8E:07:F0:42:1A:21:14:F8:B8:BE:E0:AC:28:34:"
                     "72:1B:A1:90:B0:4E:58:95\r\na=setup:actpass\r\na=mid:2",
                     "a=mid:2"}},
       "offer", "error: no ice-ufrag"},  // another section's values are not the data section's
      {chromium, {{sha256Line, ""}}, "offer", "error: no fingerprint"},
      {chromium, {{"9E:50:43", "9E:5G:43"}}, "offer", "error: bad fingerprint"},
      {chromium, {{":3F:B3", ":3F"}}, "offer", "error: bad fingerprint"},
      {chromium, {{"sha-256 9E", "md5 9E"}}, "offer", "error: unknown fingerprint algorithm"},
      {chromium, {{sha256Line, std::string(sha256Line) + "a=fingerprint:sha-1 00\r\n"}}, "offer",
       "error: bad fingerprint"},
      {chromium, {{"a=setup:actpass", "a=setup:holdconn"}}, "offer", "error: bad setup"},
      {chromium, {}, "answer", "error: bad setup"},  // an answer must choose a role
      {chromium, {{"a=sctp-port:5000", "a=sctp-port:0"}}, "offer", "error: bad sctp-port"},
      {chromium, {{"a=sctp-port:5000", "a=sctp-port:65536"}}, "offer", "error: bad sctp-port"},
      {chromium, {{"a=sctp-port:5000", "a=sctp-port:5000x"}}, "offer", "error: bad sctp-port"},
      {chromium, {{"size:262144", "size:18446744073709551616"}}, "offer", "error: bad max-message-size"},
      {chromium, {{"size:262144", "size:-1"}}, "offer", "error: bad max-message-size"},
      {chromium, {{"a=mid:0", "a=mid:"}}, "offer", "error: bad mid"},
      {chromium, {{"a=mid:0", "a=mid:a b"}}, "offer", "error: bad mid"},
      {chromium, {{"a=candidate:3251967382", "a=candidate:\r\na=x:"}}, "offer", "error: empty candidate"},
      {chromium, {{"m=application", "m=video"}}, "offer", "error: no data-channel section"},
      {chromium, {{"webrtc-datachannel", "webrtc-datachannels"}}, "offer", "error: no data-channel section"},
      {chromium, {{"m=application 47735", "m=application 0"}}, "offer", "error: no data-channel section"},
      {aiortc, {{"a=sctpmap:5000 webrtc-datachannel 65535\r\n", ""}}, "offer", "error: no data-channel section"},
      {aiortc, {{"DTLS/SCTP 5000", "DTLS/SCTP 5001"}}, "offer", "error: no data-channel section"},
      {chromium, {{" UDP/DTLS/SCTP webrtc-datachannel", ""}}, "offer", "error: malformed m= line"},
      {chromium, {{"v=0", "v=1"}}, "offer", "error: no v=0 line"},
      {chromium, {{"s=-", "s-"}}, "offer", "error: malformed line in line 3"},
      {chromium, {{"s=-", "S=-"}}, "offer", "error: malformed line in line 3"},
      {chromium, {{"s=-", "s=\x01"}}, "offer", "error: control character in line 3"},
      {chromium, {{"s=-", std::string("s=\0", 3)}}, "offer", "error: NUL in description"},
      {chromium, {}, "pranswer", "error: bad description type"},
  };
  for (const EditCase& edit : cases) {
    SCOPED_TRACE(std::string(edit.file) + " → " + std::string(edit.expected));
    // The file is read again for each row, so edits never add up from one row to the next.
    const std::string sdp = edited(readData(edit.file), edit.edits);
    expectShown(show(parseSessionDescription(sdp, edit.type)), edit.expected);
  }
}

TEST(ParseSessionDescription, RefusesHostileInput) {
  // The seed is fixed, so the junk is the same in every run and a failure can be repeated.
  std::mt19937 random(7);
  std::string junk(4096, '\0');
  // The remainder plus one gives 1 to 255, never 0. A NUL would have the junk refused by the check
  // for NUL before the rest of the reader saw it.
  for (char& c : junk) c = static_cast<char>(random() % 255 + 1);
  const std::string offer = readData(chromium);
  std::string manyLines = "v=0\n";
  // With the first line this makes 2001 lines but just 8004 bytes, so the refusal comes from the
  // number of lines, not from the size.
  for (int i = 0; i < 2000; ++i) manyLines += "a=x\n";
  // An empty expected text means that some error must come back, whichever it is: what the junk
  // trips over first is of no interest. The row of 1 MiB holds a valid offer at its start, so its
  // size alone is the reason for refusal.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "error: no v=0 line"},
      {"\r\n\n \t\r\n", "error: no v=0 line"},
      {"v=0", "error: no data-channel section"},
      {"v=0\r\n" + junk, ""},
      {junk + offer, ""},
      {offer + "a=x:" + std::string(1 << 20, 'y') + "\r\n", "error: description too large"},
      {manyLines, "error: too many lines"},
  };
  for (const auto& [sdp, expected] : cases) {
    const auto description = parseSessionDescription(sdp, "offer");
    ASSERT_FALSE(description.has_value());
    if (!expected.empty()) {
      EXPECT_EQ(show(description), expected);
    }
  }
}

// Cut anywhere, a description never crashes the reader, and one cut before its ufrag line or
// inside its fingerprint is refused.
TEST(ParseSessionDescription, EveryTruncation) {
  for (const RealDescription& real : realDescriptions) {
    SCOPED_TRACE(real.file);
    const std::string sdp = readData(real.file);
    // This points just behind the last digit of the digest. A cut right there leaves the
    // fingerprint whole, even though its line end is missing.
    const std::size_t fingerprintEnd = sdp.find('\r', sdp.rfind("a=fingerprint:"));
    // A shorter cut either lacks the ufrag line or breaks the fingerprint, so the later of the two
    // positions is the bound. From there on a cut may or may not give a valid description, and the
    // test asks only that the reader returns.
    const std::size_t mustFailBelow = std::max(fingerprintEnd, sdp.rfind("a=ice-ufrag:"));
    // The upper end is included, so the uncut description is read as well.
    for (std::size_t size = 0; size <= sdp.size(); ++size) {
      // The view ends at the cut while the buffer goes on behind it, so the reader must go by the
      // length it is given and cannot count on a terminator.
      const auto description = parseSessionDescription(std::string_view(sdp).substr(0, size), real.type);
      if (size < mustFailBelow) {
        ASSERT_FALSE(description.has_value()) << size << ": " << show(description);
      }
    }
  }
}

// show() leaves out the type, the digest and the candidates' text, so these three are compared on
// their own.
void expectSameDescription(const SessionDescription& read, const SessionDescription& written) {
  EXPECT_EQ(show(read), show(written));
  EXPECT_EQ(read.type, written.type);
  EXPECT_EQ(read.fingerprint, written.fingerprint);
  EXPECT_EQ(read.candidates, written.candidates);
}

TEST(WriteSessionDescription, ReadsBackAsWritten) {
  std::vector<SessionDescription> descriptions;
  for (const RealDescription& real : realDescriptions) {
    descriptions.push_back(*parseSessionDescription(readData(real.file), real.type));
  }
  // A copy of the first real offer, changed to values that the captured ones do not have:
  // ice-lite, a named mid, the highest port, a maximum of zero and a SHA-1 fingerprint.
  SessionDescription unusual = descriptions.front();
  unusual.mid = "data";
  unusual.iceLite = true;
  unusual.maxMessageSize = 0;
  unusual.sctpPort = 65535;
  // Cutting 14 characters off the front and 2 off the end, 16 together, removes "a=fingerprint:"
  // and the line end and leaves the algorithm and digest that parse expects.
  unusual.fingerprint = *Fingerprint::parse(std::string(sha1Line.substr(14, sha1Line.size() - 16)));
  unusual.endOfCandidates = true;
  descriptions.push_back(unusual);

  // The descriptions are changed in place, so this loop needs a reference that is not const.
  for (SessionDescription& description : descriptions) {
    for (const DtlsSetup setup : {DtlsSetup::ActPass, DtlsSetup::Active, DtlsSetup::Passive}) {
      description.setup = setup;
      // The type has to follow the setup: an answer must choose a role, and the reader refuses
      // actpass in one, so actpass is written as an offer and the two chosen roles as answers.
      description.type = setup == DtlsSetup::ActPass ? "offer" : "answer";
      SCOPED_TRACE(show(description));
      // The number becomes the session id in the o= line. It is not part of SessionDescription, so
      // it plays no role in the comparison.
      const std::string sdp = writeSessionDescription(description, 1234);
      expectSameDescription(*parseSessionDescription(sdp, description.type), description);
    }
  }
}

// The shape Chromium 156 and aiortc 1.4.0 were seen to accept as the answer to their offers.
TEST(WriteSessionDescription, StandardAnswer) {
  // The port and ice-lite are left at their defaults, so the expected text also pins those:
  // sctp-port is 5000 and there is no ice-lite line.
  SessionDescription answer;
  answer.type = "answer";
  answer.mid = "2";
  answer.iceUfrag = "abcd";
  // 22 characters, the shortest password that is allowed, just as the four of the ufrag are the
  // minimum there.
  answer.icePwd = "abcdefghijklmnopqrstuv";
  answer.fingerprint = *Fingerprint::parse(std::string(sha256Line.substr(14, sha256Line.size() - 16)));
  answer.setup = DtlsSetup::Passive;
  answer.maxMessageSize = 262144;
  // Candidates are kept without the "a=" in front; the writer adds it.
  answer.candidates = {"candidate:1 1 udp 2130706431 10.231.0.2 40000 typ host"};
  answer.endOfCandidates = true;
  // The whole text is compared, so the order of the lines counts too. The session id is the
  // largest unsigned 64-bit number and would come out as -1 if it were printed as signed. The mid
  // must appear twice, in the BUNDLE group and in the section.
  EXPECT_EQ(writeSessionDescription(answer, 18446744073709551615ULL),
            "v=0\r\n"
            "o=- 18446744073709551615 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 2\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:abcd\r\n"
            "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
            "a=ice-options:trickle\r\n" +
                std::string(sha256Line) +
                "a=setup:passive\r\n"
                "a=mid:2\r\n"
                "a=sctp-port:5000\r\n"
                "a=max-message-size:262144\r\n"
                "a=candidate:1 1 udp 2130706431 10.231.0.2 40000 typ host\r\n"
                "a=end-of-candidates\r\n");
}

TEST(CandidateValue, Table) {
  constexpr std::string_view value = "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host";
  // With or without "a=", the result is the bare value. Blanks and a line end behind it are
  // removed, but a blank in front is refused, and so is a line break inside, which would add a
  // second line to a description. The NUL row gives its length of 12 explicitly, since a literal
  // would otherwise end at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a=candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host", value},
      {value, value},
      {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host \r\n", value},
      {"", "error"},
      {"a=", "error"},
      {"candidate:", "error"},
      {"a=candidate:", "error"},
      {"a=end-of-candidates", "error"},
      {"a=a=candidate:1", "error"},
      {" candidate:1", "error"},
      {"candidate:1\r\na=x", "error"},
      {std::string_view("candidate:1\0", 12), "error"},
  };
  for (const auto& [line, expected] : cases) {
    const auto result = candidateValue(line);
    // "error" stands for whatever error came back; its message is not compared here.
    EXPECT_EQ(result ? *result : "error", expected) << line;
  }
}

// "00:01:02:…" with `size` bytes.
std::string digestText(std::size_t size) {
  // Byte i has the value i, written as two upper-case digits with colons between bytes but none at
  // the ends: byte 31 is 31 / 16 = 1 and 31 % 16 = 15, so "1F". For 32 bytes that makes 95
  // characters.
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += "0123456789ABCDEF"[i / 16 % 16];
    text += "0123456789ABCDEF"[i % 16];
  }
  return text;
}

TEST(Fingerprint, ParseAndText) {
  // Reading is lenient about the case of letters, a tab or several spaces after the name, and
  // blanks at the end; text() always gives the name in lower case and the digits in upper case.
  // The digest must have exactly the size of its algorithm, so 31 and 33 bytes fail for sha-256.
  // Where 30 bytes are followed by ":1E1F", the digits would be enough for 32 bytes, but the
  // missing colon makes it bad. An unknown name gets its own error even when the digest is well
  // formed.
  const std::pair<std::string, std::string> cases[] = {
      {"sha-256 " + digestText(32), "sha-256 " + digestText(32)},
      {"SHA-256\t" + toLowerASCII(digestText(32)) + " ", "sha-256 " + digestText(32)},
      {"sha-1 " + digestText(20), "sha-1 " + digestText(20)},
      {"sha-224 " + digestText(28), "sha-224 " + digestText(28)},
      {"sha-384 " + digestText(48), "sha-384 " + digestText(48)},
      {"sha-512  " + digestText(64), "sha-512 " + digestText(64)},
      {"sha-256 " + digestText(31), "error: bad fingerprint"},
      {"sha-256 " + digestText(33), "error: bad fingerprint"},
      {"sha-256 " + digestText(32) + ":", "error: bad fingerprint"},
      {"sha-256 :" + digestText(32), "error: bad fingerprint"},
      {"sha-256 " + digestText(31) + ":0G", "error: bad fingerprint"},
      {"sha-256 " + digestText(31) + "::0F", "error: bad fingerprint"},
      {"sha-256 " + digestText(30) + ":1E1F", "error: bad fingerprint"},
      {"sha-256 " + digestText(30) + ":1E-1F", "error: bad fingerprint"},
      {"sha-256 " + digestText(30) + ":1E:1F:", "error: bad fingerprint"},
      {"sha-256 " + digestText(30) + ":1E:1 F", "error: bad fingerprint"},
      {"sha-256" + digestText(32), "error: bad fingerprint"},
      {"sha-256", "error: bad fingerprint"},
      {"", "error: bad fingerprint"},
      {"md5 " + digestText(16), "error: unknown fingerprint algorithm"},
      {"sha-3 " + digestText(32), "error: unknown fingerprint algorithm"},
  };
  for (const auto& [text, expected] : cases) {
    const auto fingerprint = Fingerprint::parse(text);
    EXPECT_EQ(fingerprint ? fingerprint->text() : "error: " + fingerprint.error().message, expected) << text;
    if (fingerprint) {
      // Reading the normalised text again must give an equal fingerprint, so text() loses nothing
      // and its output is itself valid input.
      EXPECT_EQ(Fingerprint::parse(fingerprint->text()), fingerprint);
    }
  }
}

}  // namespace
}  // namespace corvia::rtc
