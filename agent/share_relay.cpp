// handleShareDownload: the local GET, the size announcement, the reading task that cuts the body
// into chunks for the upload workers, the end-of-file marker and the summary.
#include "agent/share_relay.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/share_upload.hpp"
#include "agent/share_workers.hpp"
#include "agent/signal_message.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Fewer, larger hand-overs from libcurl while a chunk fills.
constexpr std::size_t kLocalReadSize = 256 * 1024;

std::string mib(std::int64_t bytes) { return formatFixed(static_cast<double>(bytes) / 1048576.0, 1); }

struct LocalGet {
  std::string url;    // its query carries the share token: never logged
  std::string shown;  // the URL without its query
  std::string token;
  Clock::time_point deadline;
};

LocalGet localGet(std::string base, const std::string& token) {
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + "/api/internal/public_download";
  std::string shown = url;
  url += "?token=" + queryEscape(token);
  return LocalGet{std::move(url), std::move(shown), token, Clock::now() + kShareFetchLimit};
}

// The client's errors quote the URL they were about; the local GET's is shown without its query.
std::string withoutQuery(std::string message, const LocalGet& get) {
  const std::string quoted = goQuote(get.url);
  if (const auto at = message.find(quoted); at != std::string::npos) message.replace(at, quoted.size(), goQuote(get.shown));
  return message;
}

// An application may echo the token it refused.
std::string withoutToken(std::string text, const std::string& token) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
  }
  return text;
}

// -1 when the response gives none, as a size that is not known.
std::int64_t contentLength(const HttpResponse& response) {
  const std::string text = response.header("Content-Length");
  std::int64_t length = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || length < 0) return -1;
  return length;
}

void announceSize(ShareUploads& uploads, std::int64_t size) {
  if (const auto& built = uploads.buildable(); !built) {
    return agentLog("Share", "set file_size request build error: " + built.error().message);
  }
  if (auto sent = uploads.shareSetFileSize(size); !sent) agentLog("Share", "set file_size error: " + sent.error().message);
}

// The local GET's body, cut into chunks as it arrives and handed to the upload workers. A full
// queue blocks the transfer's callback, which holds back the local application.
class RelayReader {
 public:
  RelayReader(ShareUploads& uploads, const LocalGet& get, std::string req)
      : uploads_(uploads), get_(get), req_(std::move(req)), workers_(uploads, kShareWorkers, kShareQueueCapacity) {}

  bool onHeaders(const HttpResponse& response) {
    status_ = response.status;
    if (status_ != 200) return true;
    const auto length = contentLength(response);
    agentLog("Share", "Flask OK, Content-Length=" + std::to_string(length) + ", parallel upload (" +
                          std::to_string(kShareWorkers) + " workers, " +
                          std::to_string(kShareChunkSize / (1024 * 1024)) + "MB chunks)");
    if (length > 0) announceSize(uploads_, length);
    return true;
  }

  bool onBody(std::string_view piece) {
    if (status_ != 200) return keepExcerpt(piece);
    while (!piece.empty()) {
      if (chunk_.empty() && !startChunk()) return false;
      const auto take = std::min(piece.size(), kShareChunkSize - chunk_.size());
      chunk_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (chunk_.size() == kShareChunkSize) queueChunk();
    }
    return true;
  }

  // After the GET: the summary line, or nothing when the file never came.
  std::optional<std::string> finish(const Result<HttpResponse>& fetched) {
    if (!fetched && status_ == 0) {
      agentLog("Share", "Flask GET error: " + withoutQuery(fetched.error().message, get_));
      return std::nullopt;
    }
    if (status_ != 200) {
      agentLog("Share", "Flask returned status " + std::to_string(status_) + ": " +
                            goQuote(withoutToken(excerpt_, get_.token)));
      return std::nullopt;
    }
    // A short last chunk, or what arrived before a read error.
    if (!chunk_.empty()) queueChunk();
    if (!fetched && !stopped_) {
      agentLog("Share", "Read error at chunk " + std::to_string(chunks_) + ": " +
                            withoutQuery(fetched.error().message, get_));
    }
    workers_.finish();
    if (const auto error = workers_.firstError()) {
      return "Relay FAILED for req=" + req_ + " at " + mib(offset_) + " MB: " + error->message;
    }
    return "Relay complete for req=" + req_ + ": " + std::to_string(chunks_) + " chunks, " + mib(offset_) + " MB total";
  }

 private:
  bool keepExcerpt(std::string_view piece) {
    excerpt_.append(piece.substr(0, kUploadErrorExcerpt - excerpt_.size()));
    return excerpt_.size() < kUploadErrorExcerpt;  // the rest is not needed
  }

  // Checked before each chunk is read: the time limit, then the workers' first error.
  bool startChunk() {
    if (Clock::now() >= get_.deadline) {
      agentLog("Share", "Context cancelled at chunk " + std::to_string(chunks_));
      stopped_ = true;
      return false;
    }
    if (workers_.firstError()) {
      stopped_ = true;
      return false;
    }
    chunk_.reserve(kShareChunkSize);
    return true;
  }

  void queueChunk() {
    const auto size = static_cast<std::int64_t>(chunk_.size());
    workers_.queue(ChunkJob{std::exchange(chunk_, std::string()), offset_, chunks_});
    ++chunks_;
    offset_ += size;
    if (chunks_ % kShareProgressEvery == 0) {
      agentLog("Share", "Relay read progress: " + std::to_string(chunks_) + " chunks, " + mib(offset_) + " MB queued");
    }
  }

  ShareUploads& uploads_;
  const LocalGet& get_;
  const std::string req_;
  UploadWorkers workers_;
  long status_ = 0;  // 0 until the final response's headers arrive
  std::string excerpt_;
  std::string chunk_;
  std::int64_t chunks_ = 0;
  std::int64_t offset_ = 0;
  bool stopped_ = false;  // reading was left on purpose, not by a read error
};

// Nothing when the relay ended before the file's body (the marker follows in any case).
std::optional<std::string> relayFile(HttpClient& client, ShareUploads& uploads, const LocalGet& get,
                                     const std::string& req) {
  if (auto built = checkRequestURL(get.shown); !built) {
    agentLog("Share", "Flask request build error: " + built.error().message);
    return std::nullopt;
  }
  RelayReader reader(uploads, get, req);
  HttpRequest request{.url = get.url};
  request.onHeaders = [&reader](const HttpResponse& response) { return reader.onHeaders(response); };
  request.onBody = [&reader](std::string_view piece) { return reader.onBody(piece); };
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(get.deadline - Clock::now());
  request.readSize = kLocalReadSize;
  return reader.finish(client.perform(request));
}

}  // namespace

void handleShareDownload(const Config& cfg, HttpClient& client, const ShareDownloadPayload& share) {
  const std::string req = share.RequestID.substr(0, kShareRequestIdShown);
  agentLog("Share", "Relay request for req=" + req + " started");
  const LocalGet get = localGet(cfg.FlaskURL, share.Token);
  agentLog("Share", "GET " + get.shown);
  ShareUploads uploads(client, cfg.VPSURL, share.RequestID);
  const auto summary = relayFile(client, uploads, get, req);
  // The service tells a finished transfer from the marker, whatever came before it.
  if (auto marker = uploads.shareBinaryUpload(std::string(), true); !marker) {
    agentLog("Share", "EOF signal error: " + marker.error().message);
  }
  if (summary) agentLog("Share", *summary);
}

}  // namespace corvia::agent
