// The receiving half of an association: whole messages and notifications read off a usrsctp
// socket, rebuilt from the parts usrsctp hands over (partial delivery), up to a size limit.
// Message bodies are read straight into the string handed to the channel.
#pragma once

#include <sys/types.h>
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace corvia::rtc {

class SctpInbox {
 public:
  struct Data {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::string bytes;
  };
  struct Notification {
    std::string bytes;  // a union sctp_notification
  };
  struct Oversized {  // a message longer than the limit, dropped
    std::uint16_t stream = 0;
  };
  struct Empty {};  // nothing to read now
  struct Ended {};  // the peer shut the association down
  struct Failed {
    int error = 0;
  };
  using Item = std::variant<Empty, Data, Notification, Oversized, Ended, Failed>;

  explicit SctpInbox(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  Item read(struct socket* socket);
  // The peer abandoned the message being delivered in parts.
  void dropPartial();

 private:
  struct Part {
    ssize_t got = 0;
    int error = 0;
    int flags = 0;
    sctp_rcvinfo info{};
  };
  Part readPart(struct socket* socket);
  std::size_t room() const;
  void finishMessage(std::string& bytes);

  const std::size_t maxMessageSize_;
  std::string data_;          // the message being gathered
  std::string notification_;  // likewise for a notification
  std::uint16_t stream_ = 0;
  std::uint32_t ppid_ = 0;
  bool dropping_ = false;        // skipping the rest of an oversized message
  std::size_t expected_ = 4096;  // a first read this size takes most messages whole
};

}  // namespace corvia::rtc
