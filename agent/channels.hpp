// The handlers of every data channel a browser opens on a session's connections: the channel's
// role by connection and label, the control messages the agent answers itself ("ping", "bye",
// "switch_data_dc"), and everything else handed to the session's proxy.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/webrtc.hpp"
#include "rtc/data_channel.hpp"

namespace corvia::agent {

inline constexpr std::string_view kDataOnlyLabel = "corvos_data";

using ByeAction = std::function<void()>;

// The primary connection's incoming channels: "corvos_data" is the data-only channel, any other
// label a control channel.
void wirePrimaryChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                        ByeAction bye);
void setupDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                      ByeAction bye);
void setupDataOnlyChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                          ByeAction bye);
void setupUploadOnlyChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session);
void setupUpgradeChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session);

// One text message from a channel; `bye` may be empty.
void handleTextMessage(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& label,
                       const std::string& text, const std::shared_ptr<Proxy>& proxy, const ByeAction& bye);

}  // namespace corvia::agent
