// libFuzzer target: any sequence of data-channel messages goes through the proxy's message
// parsing, fragment assembly and header filtering without a crash; no browser header reaches the
// upstream as one of the agent's own, no key is longer than the limit, and the session's memory
// budget is never overrun and is whole again once the assemblies are dropped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/memory_budget.hpp"
#include "agent/proxy_fragments.hpp"
#include "agent/proxy_protocol.hpp"
#include "common/text.hpp"

namespace {

using namespace corvia;
using namespace corvia::agent;

// Cuts each input into text and binary records and feeds them in order to the proxy's parsers,
// with one FragmentAssembler and one MemoryBudget living across all records of that input. Text
// goes through takeText, which calls itself again with a message the assembler has completed;
// binary goes through takeBinary, which keeps no state. A broken expectation ends in an abort,
// which libFuzzer reports together with the input.
constexpr std::size_t kBudget = 1024 * 1024;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Folds case and underscores, so that "X_WebRTC_Auth" and "x-webrtc-auth" compare equal, as they
// do for an upstream that turns header names into CGI-style variables.
std::string key(std::string name) {
  name = toLowerASCII(name);
  for (char& c : name) c = c == '_' ? '-' : c;
  return name;
}

void checkHead(const RequestHead& head) {
  if (head.id.empty() || head.id.size() > kMaxKeyLength) finding("head id of " + std::to_string(head.id.size()));
  const Identity identity{.email = "ann@example.com", .name = "Ann", .connType = "p2p"};
  // Counts identity headers whatever their value: a browser's copy that happens to say "Ann"
  // passes the value test below but brings the count to 4.
  int own = 0;
  for (const auto& [name, value] : upstreamHeaders(head.headers, head.piped(), identity)) {
    const std::string k = key(name);
    if (k == "x-webrtc-auth" || k == "x-webrtc-name" || k == "x-webrtc-conntype") {
      ++own;
      if (value != "ann@example.com" && value != "Ann" && value != "p2p") finding("forged " + name + ": " + value);
    }
    if (k == "host" || k == "connection" || k == "keep-alive" || k == "upgrade" || k == "te") finding("passed " + name);
    if (head.piped() && k == "x-stream-upload") finding("passed " + name + " of a piped request");
  }
  if (own != 3) finding("identity headers: " + std::to_string(own));
  const std::string url = stripDevicePrefix(head.url, "pc-FUZZ01");
  // An unchanged URL may have any form; a changed one must still be a path, so stripping down to
  // an empty string is a finding too.
  if (url != head.url && !url.starts_with("/")) finding("stripped to " + url);
}

// A completed message may itself be a fragment, hence the recursion. Depth runs from 0 to 3: at 3
// a fragment is still added, but what it completes is not parsed.
void takeText(std::string_view text, FragmentAssembler& assembler, const MemoryBudget& budget, int depth) {
  const ProxyMessage message = parseProxyMessage(text);
  if (const auto* head = std::get_if<RequestHead>(&message)) checkHead(*head);
  if (const auto* end = std::get_if<RequestEnd>(&message); end && end->id.size() > kMaxKeyLength) finding("end id");
  if (const auto* cancel = std::get_if<RequestCancel>(&message); cancel && cancel->id.size() > kMaxKeyLength) {
    finding("cancel id");
  }
  if (const auto* fragment = std::get_if<Fragment>(&message)) {
    if (fragment->msgId.empty() || fragment->msgId.size() > kMaxKeyLength) finding("fragment id");
    std::string refusal;
    // A refused fragment is an ordinary outcome, so the refusal text is not looked at; the budget
    // must hold either way.
    const auto whole = assembler.add(*fragment, FragmentAssembler::Clock::now(), refusal);
    if (budget.used() > kBudget) finding("budget overrun: " + std::to_string(budget.used()));
    if (whole && depth < 3) takeText(*whole, assembler, budget, depth + 1);
  }
}

void takeBinary(std::string_view bytes) {
  const auto frame = parseBodyFrame(bytes);
  // A frame must come back exactly when the id fits, so a message of kIdBytes with an empty body
  // counts as valid.
  if (frame.has_value() != (bytes.size() >= kIdBytes)) finding("frame of " + std::to_string(bytes.size()));
  if (!frame) return;
  const RequestIdBytes id = idBytes(frame->id);
  if (std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) != bytes.substr(0, kIdBytes)) {
    finding("id " + frame->id + " does not read back");
  }
}

}  // namespace

// Records: a kind byte (even: text, odd: binary), two length bytes (little endian), the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto budget = std::make_shared<MemoryBudget>(kBudget);
  FragmentAssembler assembler(budget);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= 3) {
    const bool binary = (static_cast<std::uint8_t>(rest[0]) & 1) != 0;
    // The casts keep bytes above 127 from turning negative where char is signed. Length bytes 02
    // 01 give 2 + 256 = 258.
    const std::size_t length = static_cast<std::uint8_t>(rest[1]) | static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2])) << 8;
    rest.remove_prefix(3);
    // substr stops at the end of the input, so a last record cut short is used as it is; the next
    // line therefore removes message.size(), not length.
    const std::string_view message = rest.substr(0, length);
    rest.remove_prefix(message.size());
    if (binary) {
      takeBinary(message);
    } else {
      takeText(message, assembler, *budget, 0);
    }
  }
  // Unfinished assemblies may still hold budget here, so they have to go before the check for
  // zero.
  assembler.clear();
  if (budget->used() != 0) finding("budget not returned: " + std::to_string(budget->used()));
  return 0;
}
