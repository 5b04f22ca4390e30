/*
 * Gives each data channel its handlers and sorts what arrives on it. The four setup functions all
 * end in install and differ in the role and the bye action they pass. Binary messages go straight
 * to the session's proxy; text goes to handleTextMessage, which forwards HTTP traffic to the proxy
 * and deals with pings, the data-plane switch and bye itself. Channels of one session share that
 * proxy: an upgrade channel registers with it on opening, and a later switch_data_dc asks it to
 * activate the upgrade.
 */
#include "agent/channels.hpp"

#include "agent/task_runner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

enum class Role { Control, DataOnly, Auxiliary, Upgrade };

void dcLog(const std::string& label, std::string_view text) { agentLog("DC:" + label, text); }

void sendPong(rtc::DataChannel& channel, const std::string& label, const JSON& pong, std::string_view success) {
  if (channel.send(std::string_view(dumpJSON(pong)))) {
    dcLog(label, success);
  } else {
    dcLog(label, "pong send error: the channel is not open");
  }
}

std::string_view openLine(Role role) {
  switch (role) {
    case Role::Auxiliary: return "\u2713 Opened (aux upload channel)";
    case Role::Upgrade: return "\u2713 Opened (P2P upgrade) \u2014 registered, INERT until switch";
    default: return "\u2713 Opened";
  }
}

std::string_view closeLine(Role role) {
  switch (role) {
    case Role::Auxiliary: return "Closed (aux) \u2014 PC1 requests unaffected";
    case Role::Upgrade: return "Closed (upgrade) \u2014 reverting data plane to relay";
    default: return "Closed \u2014 cancelling all active requests";
  }
}

// Each handler holds the channel weakly: the channel owns its handlers.
void install(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session, Role role,
             ByeAction bye) {
  // The label names the channel in every log line, and the browser chose it.
  const std::string label = peerText(channel->label());
  // The handlers own the proxy but hold the session weakly, so a channel does not keep its session
  // alive, while the proxy stays valid for callbacks that come after the session has gone.
  const std::shared_ptr<Proxy> proxy = session->proxy;
  const std::weak_ptr<rtc::DataChannel> weak = channel;
  const std::weak_ptr<Session> weakSession = session;
  channel->onOpen = [label, proxy, weak, role] {
    dcLog(label, openLine(role));
    auto self = weak.lock();
    if (!self) return;
    if (role == Role::DataOnly) proxy->SetDataDC(self);
    if (role == Role::Upgrade) proxy->RegisterUpgradeDC(self);
  };
  channel->onClose = [label, proxy, role] {
    dcLog(label, closeLine(role));
    // Control and data-only channels end the session's requests when they close. An auxiliary
    // channel cancels nothing, and an upgrade channel only withdraws itself.
    if (role == Role::Control || role == Role::DataOnly) proxy->CancelAll();
    if (role == Role::Upgrade) proxy->ClearUpgrade();
  };
  channel->onError = [label](const std::string& error) { dcLog(label, "Error: " + error); };
  channel->onBufferedAmountLow = [proxy] { proxy->BufferedAmountLow(); };
  channel->onMessage = [label, proxy, weak, weakSession, bye = std::move(bye)](rtc::Message message) {
    // Runs before the message is looked at, so even a ping or text that fails to parse counts as
    // activity. If the session has gone, the message is still handled.
    if (auto alive = weakSession.lock()) alive->touch();
    if (message.binary) {
      proxy->HandleBinary(message.data);
      return;
    }
    if (auto self = weak.lock()) handleTextMessage(self, label, message.data, proxy, bye);
  };
}

}  // namespace

void wirePrimaryChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                        ByeAction bye) {
  agentLog("WebRTC", "DataChannel '" + peerText(channel->label()) + "' (id=" +
                         std::to_string(channel->id()) + ") opened [session=" + peerText(session->id) +
                         "]");
  // The comparison uses the raw label; peerText is only for the log, so a change to that clean-up
  // cannot alter a channel's role.
  if (channel->label() == kDataOnlyLabel) {
    setupDataOnlyChannel(channel, session, std::move(bye));
  } else {
    setupDataChannel(channel, session, std::move(bye));
  }
}

void setupDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                      ByeAction bye) {
  install(channel, session, Role::Control, std::move(bye));
}

void setupDataOnlyChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
                          ByeAction bye) {
  install(channel, session, Role::DataOnly, std::move(bye));
}

void setupUploadOnlyChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session) {
  // With an empty bye action, a "bye" on this channel is logged and closes nothing. The same holds
  // for the upgrade channel.
  install(channel, session, Role::Auxiliary, {});
}

void setupUpgradeChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session) {
  install(channel, session, Role::Upgrade, {});
}

void handleTextMessage(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& label,
                       const std::string& text, const std::shared_ptr<Proxy>& proxy, const ByeAction& bye) {
  dcLog(label, "\u2192 " + cutText(text, 200));
  // The bare word is not valid JSON, so it must be answered before the parse, which would reject
  // it.
  if (text == "ping") {
    sendPong(*channel, label, JSON{{"type", "pong"}}, "\u2190 pong (plain)");
    return;
  }
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) {
    const std::string why = parsed ? "not a JSON object" : parsed.error().message;
    dcLog(label, "JSON parse error: " + why + " | raw: " + cutText(text, 200));
    return;
  }
  const JSON& message = *parsed;
  // A missing or non-string type becomes "", so {"type":5} ends at the unhandled line instead of
  // throwing.
  const std::string type = message.contains("type") && message["type"].is_string() ? message["type"].get<std::string>() : "";
  // The proxy gets the original text, not the parsed object. Without a proxy these types fall
  // through and are logged as unhandled.
  if (proxy && (type.starts_with("http_") || type == "chunk")) {
    proxy->HandleText(channel, text);
    return;
  }
  if (type == "ping") {
    JSON pong{{"type", "pong"}};
    std::string reqId;
    if (message.contains("req_id") && message["req_id"].is_string()) reqId = message["req_id"].get<std::string>();
    // The id is echoed only when it is a non-empty string: {"type":"ping","req_id":"a1"} gets a
    // pong with "a1", while a numeric id gets a pong without one.
    if (!reqId.empty()) pong["req_id"] = reqId;
    sendPong(*channel, label, pong, "\u2190 pong (req_id=" + goQuote(reqId) + ")");
    return;
  }
  if (type == "switch_data_dc") {
    if (!proxy) return;
    dcLog(label, "switch_data_dc \u2014 activating P2P data plane when idle");
    // Posted so that this message handler returns at once; the task's own copy of the pointer
    // keeps the proxy alive until it has run. A refused post is not retried here.
    if (!backgroundTasks().post([proxy] { proxy->ActivateUpgradeWhenIdle(); })) {
      dcLog(label, "switch_data_dc refused: too much work waiting");
    }
    return;
  }
  if (type == "bye") {
    dcLog(label, "Received 'bye' \u2014 closing session gracefully");
    if (bye) bye();
    return;
  }
  dcLog(label, "Unhandled type=" + goQuote(type));
}

}  // namespace corvia::agent
