// The data-channel HTTP proxy of one browser session: it assembles requests from the messages
// of any of the session's channels, runs them against the local web application and streams
// the replies back with flow control, striped over several channels when the browser asks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/byte_pipe.hpp"
#include "agent/memory_budget.hpp"
#include "agent/proxy.hpp"
#include "agent/proxy_fragments.hpp"
#include "agent/proxy_protocol.hpp"
#include "agent/recent_ids.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"

namespace corvia::agent {

using Channel = std::shared_ptr<rtc::DataChannel>;
class ResponseStream;

// Connecting, closing and closed channels carry nothing.
inline bool isOpen(const Channel& channel) { return channel && channel->readyState() == rtc::ReadyState::Open; }

struct ProxyTimings {
  std::chrono::milliseconds sweepPeriod{std::chrono::minutes(5)};
  std::chrono::milliseconds staleAge{std::chrono::minutes(10)};
  std::chrono::milliseconds stallLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds drainPoll{500};
  std::chrono::milliseconds upgradeWait{std::chrono::seconds(10)};
};

// All that a session's peer can make its proxy hold, together.
inline constexpr std::size_t kSessionMemory = 64 * 1024 * 1024;

// How one execution ends early: a cancel by the browser (no reply), or a failure the proxy
// decided (an error reply, or the end of a stream already started).
struct RequestControl {
  std::stop_source stop;
  std::atomic<long> failure = 0;

  void fail(long status) {
    long none = 0;
    failure.compare_exchange_strong(none, status);
    stop.request_stop();
  }
  [[nodiscard]] bool cancelled() const { return stop.stop_requested() && failure.load() == 0; }
};

class HttpProxy final : public Proxy, public std::enable_shared_from_this<HttpProxy> {
 public:
  // NewProxy: trailing "/" characters of `baseURL` are dropped; its sweeps are scheduled.
  static std::shared_ptr<HttpProxy> create(const std::string& baseURL, const std::string& deviceID,
                                           ProxyTimings timings = {}, std::size_t memoryLimit = kSessionMemory);
  ~HttpProxy() override;
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  void SetHandler(SessionDirectory* directory) override;
  void SetSenderEmail(const std::string& email) override;
  void SetSenderName(const std::string& name) override;
  void SetPC(std::shared_ptr<Peer> pc) override;
  void SetConnType(const std::string& type) override;
  [[nodiscard]] std::string senderEmail() const override;
  [[nodiscard]] std::string senderName() const override;
  [[nodiscard]] std::string connType() const override;

  void CancelAll() override;
  [[nodiscard]] int ActiveRequestCount() const override;

  void HandleText(const Channel& channel, const std::string& text) override;
  void HandleBinary(const std::string& bytes) override;
  void BufferedAmountLow() override;

  void SetDataDC(const Channel& channel) override;
  void RegisterUpgradeDC(const Channel& channel) override;
  void ClearUpgrade() override;
  void ActivateUpgradeWhenIdle() override;
  void SetDataDCAux(int index, const Channel& channel) override;
  void SetAuxConnType(int index, const std::string& type) override;

  // The data plane for a response: the upgrade channel once switched to, else the open
  // data-only channel, else `fallback`.
  Channel getDataDC(const Channel& fallback) const;
  bool activateUpgrade();

  // Runs the stale-state sweep once (the sweeper's step).
  void sweep();
  // Executions still on their tasks, cancelled or not.
  [[nodiscard]] int tasksRunning() const { return tasks_.load(); }
  // Bytes the session's buffers and tables hold.
  [[nodiscard]] std::size_t memoryHeld() const { return memory_->used(); }

 private:
  struct PendingReq {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
    Channel channel;  // of the head: where the request's early errors go
    std::chrono::steady_clock::time_point createdAt;
    std::chrono::steady_clock::time_point lastActivityAt;
    std::shared_ptr<BytePipe> pipe;  // piped requests only
    Reservation memory;              // the entry and its body
  };
  struct EarlyBody {
    std::string bytes;
    Reservation memory;
  };
  struct DeferredEnd {
    Channel channel;
    Reservation memory;
  };
  struct StripeOffer {
    std::int64_t channels;
    Reservation memory;
  };
  struct StripeChan {
    int id;
    Channel dc;
  };
  // A request ended by the proxy before its execution could, and how to tell the browser.
  struct Ending {
    Channel channel;
    long status = 0;
    std::string text;
  };

  HttpProxy(std::string baseURL, std::string deviceID, ProxyTimings timings, std::size_t memoryLimit);

  void handleChunk(const Channel& channel, Fragment fragment);
  void handleStart(const Channel& channel, RequestHead head);
  void handleEnd(const Channel& channel, const std::string& id);
  void handleCancel(const std::string& id);
  void registerPiped(const Channel& channel, const std::string& id, PendingReq request);
  void registerBuffered(const std::string& id, PendingReq request);
  // Under `mu_`: the id's later frames and end are dropped; a piped upload's execution ends
  // with `status`. Returns the reply the proxy owes the browser, if the execution will not send
  // one.
  std::optional<Ending> endRequest(const std::string& id, long status, const std::string& text);
  void sendEnding(const std::string& id, const std::optional<Ending>& ending);
  // Under `mu_`: the browser's offer to stripe the response over `channels` channels.
  void recordStripeOffer(const std::string& id, std::int64_t channels);
  // Under `mu_`: body bytes for an id whose head has not arrived.
  void holdEarly(const std::string& id, std::string_view payload);

  void sweepTables();
  // Hands freed memory back to the system when a large part of the budget was given back.
  void returnFreedMemory(std::size_t heldBefore) const;

  // Execution (proxy_execute.cpp).
  void startTask(const Channel& channel, const std::string& id, std::function<void()> work);
  void execute(const Channel& channel, const std::string& id);
  void executePipe(const Channel& channel, const std::string& id, PendingReq request, std::string early);
  void handleSessionsEndpoint(const Channel& channel, const std::string& id, const std::string& url);
  std::shared_ptr<RequestControl> track(const std::string& id);
  void untrack(const std::string& id, bool alsoPending);
  Identity identity() const;
  void perform(const Channel& channel, const std::string& id, HttpRequest request, const std::string& path,
               const RequestControl& control, bool piped);

  // Streaming (proxy_stream.cpp, proxy_stripe.cpp).
  friend class OrdinaryStream;
  friend class StripedStream;
  std::unique_ptr<ResponseStream> beginResponse(const Channel& channel, const std::string& id,
                                                const HttpResponse& response, const std::string& method,
                                                const std::string& path, const RequestControl& control);
  std::unique_ptr<ResponseStream> tryStripedResponse(const std::string& id, const HttpResponse& response,
                                                     const JSON& headers, std::optional<std::int64_t> length,
                                                     const std::string& path, const RequestControl& control);
  std::vector<StripeChan> getStripeChannels() const;
  void sendError(const Channel& channel, const std::string& id, long status, const std::string& text);
  void sendJSONResponse(const Channel& channel, const std::string& id, long status, const JSON& value);
  void installBackpressure(const Channel& channel);
  bool waitDrain(const Channel& channel, const std::stop_token& stop);

  const std::string baseURL_;
  const std::string deviceID_;
  const ProxyTimings timings_;
  const std::shared_ptr<MemoryBudget> memory_;
  HttpClient client_;

  mutable std::mutex mu_;  // guards the tables below
  std::map<std::string, PendingReq> pending_;
  FragmentAssembler chunks_;
  std::map<std::string, EarlyBody> bodyBuffer_;
  std::map<std::string, std::shared_ptr<RequestControl>> cancels_;
  std::map<std::string, DeferredEnd> deferredEnd_;
  std::map<std::string, StripeOffer> dlStripeReq_;
  RecentIds ended_;  // requests the proxy ended: their late frames and ends are dropped

  mutable std::shared_mutex dataMu_;  // guards the channels below
  Channel dataDC_;
  Channel upgradeDC_;
  Channel dataDCOverride_;
  std::array<Channel, 3> auxDC_;
  std::array<std::string, 3> auxConnType_;

  mutable std::shared_mutex pcMu_;
  std::shared_ptr<Peer> pc_;

  mutable std::mutex identityMu_;  // guards the three texts
  std::string senderEmail_;
  std::string senderName_;
  std::string connType_;

  std::atomic<SessionDirectory*> handler_{nullptr};

  std::mutex drainMu_;  // guards the drain signal
  std::condition_variable_any drained_;
  bool drainArmed_ = false;
  std::uint64_t drainGeneration_ = 0;

  std::atomic<int> tasks_{0};         // executions running
  std::atomic<bool> activating_{false};  // an upgrade activation is waiting
};

}  // namespace corvia::agent
