// The proxy of this build: it keeps what a session tells it and answers every request with
// 503 "Service Unavailable" and no body, until the data-channel HTTP proxy takes its place.
#pragma once

#include <mutex>

#include "agent/proxy.hpp"

namespace corvia::agent {

class StandInProxy final : public Proxy {
 public:
  void SetHandler(SessionDirectory* /*directory*/) override {}
  void SetSenderEmail(const std::string& email) override;
  void SetSenderName(const std::string& name) override;
  void SetPC(std::shared_ptr<Peer> /*pc*/) override {}
  void SetConnType(const std::string& type) override;
  [[nodiscard]] std::string senderEmail() const override;
  [[nodiscard]] std::string senderName() const override;
  [[nodiscard]] std::string connType() const override;

  void CancelAll() override {}
  [[nodiscard]] int ActiveRequestCount() const override { return 0; }

  void HandleText(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& text) override;
  void HandleBinary(const std::string& /*bytes*/) override {}
  void SetDataDC(const std::shared_ptr<rtc::DataChannel>& /*channel*/) override {}
  void RegisterUpgradeDC(const std::shared_ptr<rtc::DataChannel>& /*channel*/) override {}
  void ClearUpgrade() override {}
  void ActivateUpgradeWhenIdle() override {}

 private:
  mutable std::mutex mutex_;  // guards the three texts
  std::string senderEmail_;
  std::string senderName_;
  std::string connType_;
};

}  // namespace corvia::agent
