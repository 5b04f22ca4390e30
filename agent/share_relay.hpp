// The shared-link relay: a shared file fetched from the local web application by its token and
// pushed to the service in fixed-size chunks over parallel uploads, then an end-of-file marker.
// Nothing of the file touches the disk; at most queue + workers + 1 chunks are held at once.
#pragma once

#include <chrono>
#include <cstddef>

#include "agent/config.hpp"
#include "agent/payloads.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

inline constexpr std::size_t kShareChunkSize = 8 * 1024 * 1024;
inline constexpr int kShareWorkers = 3;
inline constexpr std::size_t kShareQueueCapacity = 3;
inline constexpr std::int64_t kShareProgressEvery = 5;  // chunks read between progress lines
inline constexpr std::chrono::hours kShareFetchLimit{1};
inline constexpr std::size_t kShareRequestIdShown = 8;

// Runs one relay to its end on the calling task. The request's "chunk_size" and "num_streams"
// are not used: the constants above always apply.
void handleShareDownload(const Config& cfg, HttpClient& client, const ShareDownloadPayload& share);

}  // namespace corvia::agent
