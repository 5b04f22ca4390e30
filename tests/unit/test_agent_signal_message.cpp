// Signalling envelope: wire forms, decoding and the WebSocket URL.
#include <gtest/gtest.h>

#include "agent/signal_message.hpp"

namespace corvia::agent {
namespace {

// Pins the exact bytes the agent sends for signalling and what it accepts back, comparing whole
// strings rather than parsed JSON so that key order and escaping count too. The encoders, decoders
// and URL builder are called directly, without a network. They share this config, whose secret
// holds &, +, a space and / so that JSON and query escaping both show.
const Config kConfig{"https://svc.example", "rpi-B827EB01020A", "s&e+c r/t", "http://127.0.0.1:5000", ""};

TEST(SignalWireForms, KeysInByteOrderAndReqIdOnlyWhenSet) {
  const JSON answer{{"type", "answer"}, {"sdp", "v=0 <x>"}};
  EXPECT_EQ(wsFrame("webrtc_answer", "r1::d2", answer),
            R"({"payload":{"sdp":"v=0 \u003cx\u003e","type":"answer"},"req_id":"r1::d2","type":"webrtc_answer"})");
  // An empty request id drops its key, while a null payload is still written.
  EXPECT_EQ(wsFrame("answer", "", nullptr), R"({"payload":null,"type":"answer"})");
  EXPECT_EQ(httpSendBody(kConfig, "answer", "r", 1),
            R"({"device_id":"rpi-B827EB01020A","device_secret":"s\u0026e+c r/t","payload":1,"req_id":"r","type":"answer"})");
  EXPECT_EQ(pollBody(kConfig), R"({"device_id":"rpi-B827EB01020A","device_secret":"s\u0026e+c r/t"})");
}

TEST(SignalWireForms, DecodesMessagesAndPolls) {
  const auto message = decodeSignalMessage(R"({"type":"webrtc_offer","payload":{"sdp":"x"},"req_id":"abc","extra":1})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Type, "webrtc_offer");
  EXPECT_EQ(message->ReqID, "abc");
  EXPECT_EQ(message->Payload, (JSON{{"sdp", "x"}}));
  // A known field of the wrong type is refused, unlike the unknown key above, which is ignored.
  for (const std::string bad : {"", "[1]", R"({"type":5})", R"({"req_id":{}})"}) {
    EXPECT_FALSE(decodeSignalMessage(bad)) << bad;
  }

  const auto polled = decodePollResponse(R"({"messages":[{"type":"a"},{"type":"b","req_id":"2"}]})");
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[1].ReqID, "2");
  for (const std::string none : {"{}", R"({"messages":null})", R"({"messages":[]})"}) {
    // The one-element fallback makes a failed decode report size 1, so 0 proves a successful,
    // empty poll.
    EXPECT_EQ(decodePollResponse(none).value_or(std::vector<SignalMessage>(1)).size(), 0u) << none;
  }
  EXPECT_FALSE(decodePollResponse(R"({"messages":{}})"));
}

TEST(WsURL, SwapsTheSchemeAndEscapesTheCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://svc.example", "wss://svc.example"},
      {"http://127.0.0.1:8000", "ws://127.0.0.1:8000"},
      {"svc.example:80", "svc.example:80"},
  };
  for (const auto& [origin, prefix] : cases) {
    Config config = kConfig;
    config.VPSURL = origin;
    EXPECT_EQ(wsURL(config), prefix + "/ws/signal/device?device_id=rpi-B827EB01020A&device_secret=s%26e%2Bc+r%2Ft")
        << origin;
  }
  // ü is escaped as its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(queryEscape("a-_.~Z9 ü"), "a-_.~Z9+%C3%BC");
}

}  // namespace
}  // namespace corvia::agent
