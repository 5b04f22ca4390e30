// What a session asks of its proxy: the sender and connection type it reports, its running
// requests, and the channels that carry them. The data-channel HTTP proxy implements it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/peer.hpp"
#include "rtc/data_channel.hpp"

namespace corvia::agent {

struct SessionInfo;

// The sessions endpoint's view of the registry. `viewer` is the asking session's sender: a
// remote user sees and closes only sessions of their own; the computer itself (empty) all.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  virtual std::vector<SessionInfo> ListSessions(const std::string& viewer) = 0;
  virtual bool CloseSession(const std::string& id, const std::string& viewer) = 0;
};

class Proxy {
 public:
  virtual ~Proxy() = default;

  virtual void SetHandler(SessionDirectory* directory) = 0;
  virtual void SetSenderEmail(const std::string& email) = 0;
  virtual void SetSenderName(const std::string& name) = 0;
  virtual void SetPC(std::shared_ptr<Peer> pc) = 0;
  virtual void SetConnType(const std::string& type) = 0;
  [[nodiscard]] virtual std::string senderEmail() const = 0;
  [[nodiscard]] virtual std::string senderName() const = 0;
  [[nodiscard]] virtual std::string connType() const = 0;

  virtual void CancelAll() = 0;
  [[nodiscard]] virtual int ActiveRequestCount() const = 0;

  virtual void HandleText(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& text) = 0;
  virtual void HandleBinary(const std::string& bytes) = 0;
  // A channel of the session has drained below its low-water threshold.
  virtual void BufferedAmountLow() = 0;
  virtual void SetDataDC(const std::shared_ptr<rtc::DataChannel>& channel) = 0;
  virtual void RegisterUpgradeDC(const std::shared_ptr<rtc::DataChannel>& channel) = 0;
  virtual void ClearUpgrade() = 0;
  virtual void ActivateUpgradeWhenIdle() = 0;
  // Auxiliary slot 0..2: its channel once announced, and "relay", "p2p" or "" (ended).
  virtual void SetDataDCAux(int index, const std::shared_ptr<rtc::DataChannel>& channel) = 0;
  virtual void SetAuxConnType(int index, const std::string& type) = 0;
};

// NewProxy(baseURL, deviceID).
using ProxyFactory = std::function<std::shared_ptr<Proxy>(const std::string& baseURL, const std::string& deviceID)>;

}  // namespace corvia::agent
