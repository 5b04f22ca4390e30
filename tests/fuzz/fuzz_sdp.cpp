// libFuzzer target: any text given as a session description is read or refused, never a crash,
// and whatever is read is written back to a description that reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/sdp.hpp"

namespace {

using corvia::rtc::SessionDescription;

[[noreturn]] void finding(std::string_view what, const std::string& written) {
  std::fprintf(stderr, "%.*s; written:\n%s\n", static_cast<int>(what.size()), what.data(), written.c_str());
  std::abort();
}

// The reader's size and line limits could refuse what an input near them becomes once
// written with CRLF and every line of ours; our own descriptions are far smaller.
bool writtenFitsLimits(const SessionDescription& description, const std::string& written) {
  return written.size() < 128 * 1024 && description.candidates.size() < 1000;
}

void checkReadsBack(const SessionDescription& description) {
  const std::string written = corvia::rtc::writeSessionDescription(description, 1);
  if (!writtenFitsLimits(description, written)) return;
  const auto read = corvia::rtc::parseSessionDescription(written, description.type);
  if (!read) finding("refused: " + read.error().message, written);
  if (read->mid != description.mid || read->iceUfrag != description.iceUfrag ||
      read->icePwd != description.icePwd || read->iceLite != description.iceLite ||
      read->fingerprint != description.fingerprint || read->setup != description.setup ||
      read->sctpPort != description.sctpPort || read->maxMessageSize != description.maxMessageSize ||
      read->candidates != description.candidates || read->endOfCandidates != description.endOfCandidates) {
    finding("read back differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view type : {"offer", "answer"}) {
    if (const auto description = corvia::rtc::parseSessionDescription(text, type)) checkReadsBack(*description);
  }
  (void)corvia::rtc::candidateValue(text);
  (void)corvia::rtc::Fingerprint::parse(text);
  return 0;
}
