// Payload decoding as the service's JSON arrives, and where dispatch sends each request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dispatch.hpp"

namespace corvia::agent {
namespace {

// Checks that JSON text decodes into typed payloads and that a Dispatcher turns each signalling
// message into the expected handler call. This helper turns text that does not parse into a
// discarded value, so the decoders can be tested with broken input too. The dispatch tests build
// messages, pass them to a Dispatcher and let Recorder flatten each resulting call into one line
// of text. Some calls are made on other threads, so a test waits for the line it expects before it
// goes on.
JSON parse(const std::string& text) { return parseJSON(text).value_or(JSON(JSON::value_t::discarded)); }

TEST(Payloads, DecodeLikeTypedRecords) {
  // The key "x" belongs to no field and must not make decoding fail.
  const auto offer = decodeOffer(parse(R"({"sdp":"v=0","req_id":"r","sender":{"email":"a@b","name":"A","id":"7"},"x":1})"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->SDP, "v=0");
  EXPECT_EQ(offer->sender.email, "a@b");
  // JSON null counts as present but empty, both as the whole payload and as a field, while the
  // empty text below is an error.
  EXPECT_TRUE(decodeOffer(parse("null")));
  EXPECT_TRUE(decodeOffer(parse(R"({"sdp":null,"sender":null})")));

  // 65535 is the largest value a 16-bit unsigned index holds; 65536 is among the failing
  // candidates below.
  const auto candidate = decodeCandidate(parse(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":65535})"));
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->SDPMLineIndex, 65535);

  const auto update = decodeUpdate(parse(R"({"version":"2","includes_agent":true,"sha256":"ab"})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->IncludesAgent);
  const auto share = decodeShareDownload(parse(R"({"token":"t","request_id":"q","chunk_size":1048576})"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->ChunkSize, 1048576);

  // A missing payload, another JSON type, or a field of the wrong type or range fails.
  const std::vector<std::string> badOffers = {"", "[]", "5", R"({"sdp":1})", R"({"sender":"x"})",
                                              R"({"sender":{"email":2}})"};
  for (const auto& text : badOffers) EXPECT_FALSE(decodeOffer(parse(text))) << text;
  const std::vector<std::string> badCandidates = {R"({"sdpMLineIndex":65536})", R"({"sdpMLineIndex":-1})",
                                                  R"({"sdpMLineIndex":1.5})", R"({"sdpMid":0})"};
  for (const auto& text : badCandidates) EXPECT_FALSE(decodeCandidate(parse(text))) << text;
  // Neither a text in place of a boolean nor a quoted number is converted.
  EXPECT_FALSE(decodeUpdate(parse(R"({"includes_agent":"yes"})")));
  EXPECT_FALSE(decodeShareDownload(parse(R"({"num_streams":"4"})")));
  // A discarded value, which stands for no payload at all, must give this exact message.
  EXPECT_EQ(decodeOffer(JSON(JSON::value_t::discarded)).error().message, "unexpected end of JSON input");
}

TEST(AuxIndex, ComesFromTheRequestIdAlone) {
  // The slot is the suffix digit minus two, so "::d4" gives 2. Only digits 2 to 4 count, and the
  // suffix must end the id, which rules out "::d2x".
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"r::d2", 0}, {"r::d3", 1}, {"r::d4", 2}, {"r::d5", std::nullopt}, {"r::up", std::nullopt},
      {"r", std::nullopt}, {"::d2x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [reqId, slot] : cases) EXPECT_EQ(auxIndexFromReqID(reqId), slot) << reqId;
}

// Records every call; offers and guarded work arrive from other threads.
class Recorder final : public SignalHandlers {
 public:
  void HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                   const std::string& email, const std::string& name) override {
    note("offer " + sdp + " " + reqId + " " + answerType + " " + email + " " + name);
  }
  void HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId, const std::string& email,
                      const std::string& sender) override {
    note("aux " + std::to_string(slot) + " " + sdp + " " + reqId + " " + email + " " + sender);
  }
  void HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email,
                     const std::string& sender) override {
    note("up " + sdp + " " + reqId + " " + email + " " + sender);
  }
  void AddCandidate(const std::string& reqId, const CandidatePayload& c) override { note("cand " + reqId + " " + c.Candidate); }
  void AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& c) override {
    note("cand-aux " + std::to_string(slot) + " " + reqId + " " + c.Candidate);
  }
  void AddCandidateUp(const std::string& reqId, const CandidatePayload& c) override { note("cand-up " + reqId + " " + c.Candidate); }
  void handleUpdate(const UpdatePayload& update) override {
    note("update " + update.Version);
    // The call is noted before the throw, so a test can wait for it and know that the faulty task
    // really ran.
    if (update.Version == "boom") throw std::runtime_error("boom");
  }
  void handleShareDownload(const ShareDownloadPayload& share) override { note("share " + share.Token + " " + share.RequestID); }
  void handleAclChanged(const std::vector<std::string>& revoked) override {
    std::string call = "acl";
    // An empty list leaves the bare word "acl".
    for (const auto& email : revoked) call += " " + email;
    note(call);
  }

  // The call, once it has been made.
  bool saw(const std::string& call) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the stored calls first, so a call made before the wait began is found
    // at once. After ten seconds without it the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return std::ranges::count(calls_, call) > 0; });
  }
  // Does not wait, so it is only meaningful once saw() has confirmed the last expected call.
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  // Notifies under the lock: once a waiter sees the call, the task is done with the recorder,
  // which the test may then destroy.
  void note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Guards calls_, which handler threads append to while the test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

SignalMessage message(std::string type, const std::string& payload, std::string reqId = "") {
  SignalMessage m;
  m.Type = std::move(type);
  // An empty text leaves the payload as SignalMessage sets it up, which differs from passing the
  // JSON text null.
  if (!payload.empty()) m.Payload = parse(payload);
  m.ReqID = std::move(reqId);
  return m;
}

TEST(Dispatch, HandsEachTypeToItsHandler) {
  // Declared before the dispatcher that is given it, so it is destroyed after it.
  Recorder recorder;
  Dispatcher dispatcher(recorder);
  // Fields are joined by single spaces, so an empty e-mail shows as two spaces in "up s5 y::up
  // unknown". An offer whose message has no id takes "p1" from its payload, while the candidate
  // keeps the message's "r2" and not the payload's "ignored". A missing name or e-mail is filled
  // from the other, then with "unknown". The aux offer goes to slot 0 because its id ends in
  // "::d2", although its type carries a 3.
  const std::vector<std::pair<SignalMessage, std::string>> cases = {
      {message("offer", R"({"sdp":"s1","req_id":"p1","sender":{"email":"e@x"}})"), "offer s1 p1 answer e@x e@x"},
      {message("webrtc_offer", R"({"sdp":"s2","sender":{}})", "r2"), "offer s2 r2 webrtc_answer unknown unknown"},
      {message("webrtc_offer", R"({"sdp":"s3","sender":{"name":"N"}})", "r3"), "offer s3 r3 webrtc_answer N N"},
      {message("webrtc_offer3", R"({"sdp":"s4","req_id":"x::d2","sender":{"email":"m"}})"), "aux 0 s4 x::d2 m m"},
      {message("webrtc_offer_up", R"({"sdp":"s5"})", "y::up"), "up s5 y::up  unknown"},
      {message("candidate", R"({"candidate":"c1","req_id":"ignored"})", "r2"), "cand r2 c1"},
      {message("webrtc_candidate4", R"({"candidate":"c2"})", "z::d4"), "cand-aux 2 z::d4 c2"},
      {message("webrtc_candidate_up", R"({"candidate":"c3"})", "y::up"), "cand-up y::up c3"},
      {message("update_available", R"({"version":"9"})"), "update 9"},
      {message("share_download_request", R"({"token":"t","request_id":"q"})"), "share t q"},
      {message("acl_changed", ""), "acl"},
      // Only the texts of "revoked" are read; anything else there revokes nobody.
      {message("acl_changed", R"({"revoked":["a@x","",7,"B@x"],"other":1})"), "acl a@x B@x"},
  };
  for (const auto& [sent, call] : cases) {
    dispatcher.handleMessage(sent);
    EXPECT_TRUE(recorder.saw(call)) << call;
  }
}

TEST(Dispatch, DropsWhatItCannotServe) {
  Recorder recorder;
  Dispatcher dispatcher(recorder);
  // In turn: an empty candidate, an auxiliary candidate without a slot in its id, an auxiliary
  // offer with the upgrade suffix, a type in the wrong letter case, a share request without its
  // request id, and an offer without a payload.
  for (const auto& dropped : {message("candidate", R"({"candidate":""})", "r"), message("webrtc_candidate2", R"({"candidate":"c"})"),
                              message("webrtc_offer2", R"({"sdp":"s"})", "r::up"), message("Offer", R"({"sdp":"s"})"),
                              message("share_download_request", R"({"token":"t"})"), message("offer", "")}) {
    dispatcher.handleMessage(dropped);
  }
  // A fault in a guarded task ends that task only; later work still runs.
  dispatcher.handleMessage(message("update_available", R"({"version":"boom"})"));
  // The faulty task must have started before the next message is sent; otherwise the second one
  // would not show that work goes on after a fault.
  ASSERT_TRUE(recorder.saw("update boom"));
  dispatcher.handleMessage(message("acl_changed", ""));
  ASSERT_TRUE(recorder.saw("acl"));
  // The two calls are "update boom" and "acl", so none of the dropped messages has reached the
  // recorder.
  EXPECT_EQ(recorder.count(), 2u);
}

}  // namespace
}  // namespace corvia::agent
