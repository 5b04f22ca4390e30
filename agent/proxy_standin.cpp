/*
 * Keeps three identity texts for a session and answers each finished request with an error
 * response. The setters and getters copy the texts under one mutex, so they may run on different
 * threads. HandleText ignores other messages and waits for a request's end, then sends a start and
 * an end on the channel that brought it.
 */
#include "agent/proxy_standin.hpp"

#include "common/json.hpp"

namespace corvia::agent {

void StandInProxy::SetSenderEmail(const std::string& email) {
  const std::lock_guard lock(mutex_);
  senderEmail_ = email;
}

void StandInProxy::SetSenderName(const std::string& name) {
  const std::lock_guard lock(mutex_);
  senderName_ = name;
}

void StandInProxy::SetConnType(const std::string& type) {
  const std::lock_guard lock(mutex_);
  connType_ = type;
}

std::string StandInProxy::senderEmail() const {
  const std::lock_guard lock(mutex_);
  return senderEmail_;
}

std::string StandInProxy::senderName() const {
  const std::lock_guard lock(mutex_);
  return senderName_;
}

std::string StandInProxy::connType() const {
  const std::lock_guard lock(mutex_);
  return connType_;
}

void StandInProxy::HandleText(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& text) {
  auto message = parseJSON(text);
  if (!message || !message->is_object() || message->value("type", "") != "http_request_stream_end") return;
  // The id is kept as whatever JSON value came and echoed unchanged in both messages; when it is
  // missing, an empty text stands in.
  const JSON requestId = message->value("requestId", JSON(""));
  channel->send(std::string_view(dumpJSON(JSON{{"type", "http_stream_start"},
                                               {"requestId", requestId},
                                               {"status", 503},
                                               {"statusText", "Service Unavailable"},
                                               {"headers", JSON::object()}})));
  channel->send(std::string_view(dumpJSON(JSON{{"type", "http_stream_end"}, {"requestId", requestId}})));
}

}  // namespace corvia::agent
