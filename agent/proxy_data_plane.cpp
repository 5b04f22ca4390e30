// Data-plane selection: which of the session's channels carries responses.
#include <thread>

#include "agent/http_proxy.hpp"
#include "common/log.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two tries of activateUpgrade while ActivateUpgradeWhenIdle waits.
constexpr auto kUpgradeRetry = std::chrono::milliseconds(200);

void log(const std::string& message) { agentLog("Proxy", message); }

}  // namespace

void HttpProxy::SetDataDC(const Channel& channel) {
  {
    const std::unique_lock lock(dataMu_);
    dataDC_ = channel;
  }
  log("Data channel registered: " + channel->label());
}

void HttpProxy::RegisterUpgradeDC(const Channel& channel) {
  {
    const std::unique_lock lock(dataMu_);
    upgradeDC_ = channel;
  }
  log("Upgrade DC registered (inert until switch): " + channel->label());
}

// Prefers the upgrade override, then the registered data channel, then the caller's own. The
// pointers are copied under the lock, so both channels stay alive while they are checked after it
// is released. An override that closes makes the choice fall back without a call to ClearUpgrade.
Channel HttpProxy::getDataDC(const Channel& fallback) const {
  Channel override;
  Channel data;
  {
    const std::shared_lock lock(dataMu_);
    override = dataDCOverride_;
    data = dataDC_;
  }
  if (isOpen(override)) return override;
  if (isOpen(data)) return data;
  return fallback;
}

bool HttpProxy::activateUpgrade() {
  Channel upgrade;
  {
    const std::shared_lock lock(dataMu_);
    upgrade = upgradeDC_;
  }
  // Until the registered channel is open the override stays as it was, and false tells the caller
  // to try again.
  if (!isOpen(upgrade)) return false;
  {
    const std::unique_lock lock(dataMu_);
    dataDCOverride_ = upgrade;
  }
  log("Data-plane → P2P upgrade (" + upgrade->label() + ")");
  return true;
}

void HttpProxy::ActivateUpgradeWhenIdle() {
  // A flood of switch requests holds one background worker, not one each.
  if (activating_.exchange(true)) return;
  const auto deadline = Clock::now() + timings_.upgradeWait;
  // Blocks the calling thread until the upgrade channel is open or the time is up. The first try
  // comes before the deadline check, so even a wait of zero makes one. After a timeout the channel
  // stays registered and a later call can still switch to it.
  while (!activateUpgrade()) {
    if (Clock::now() >= deadline) {
      log("upgrade activate timed out (still busy) — staying on relay data");
      break;
    }
    std::this_thread::sleep_for(kUpgradeRetry);
  }
  activating_.store(false);
}

void HttpProxy::ClearUpgrade() {
  bool wasSet = false;
  {
    const std::unique_lock lock(dataMu_);
    wasSet = dataDCOverride_ || upgradeDC_;
    dataDCOverride_.reset();
    upgradeDC_.reset();
  }
  if (wasSet) log("Data-plane override cleared → baseline (relay)");
}

void HttpProxy::SetDataDCAux(int index, const Channel& channel) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (index < 0 || index > 2) return;
  const std::unique_lock lock(dataMu_);
  auxDC_[static_cast<std::size_t>(index)] = channel;
}

void HttpProxy::SetAuxConnType(int index, const std::string& type) {
  if (index < 0 || index > 2) return;
  const std::unique_lock lock(dataMu_);
  auxConnType_[static_cast<std::size_t>(index)] = type;
}

}  // namespace corvia::agent
