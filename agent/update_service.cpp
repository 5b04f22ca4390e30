// Release download into a temporary file, and status reports.
#include "agent/update_service.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "agent/signal_message.hpp"
#include "agent/update_files.hpp"
#include "common/files.hpp"
#include "common/handles.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace corvia::agent {
namespace {

namespace fs = std::filesystem;

// Bytes of a refused download's body that are kept for the error message.
constexpr std::size_t kRefusalExcerpt = 512;

// A file that is deleted again unless it is kept.
class TempArchive {
 public:
  // The 4 is the length of ".zip", which tells mkostemps that the X's to replace stand before that
  // suffix; it writes the chosen name back into the string. O_CLOEXEC keeps programs started
  // meanwhile from inheriting the descriptor.
  static Result<TempArchive> create(const fs::path& dir) {
    std::string name = (dir / "corvos_fw_XXXXXX.zip").string();
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail("open " + name + ": " + errnoText(errno));
    return TempArchive(UniqueFd(fd), name);
  }
  // The source's path is emptied explicitly, since its destructor would otherwise delete the file
  // that now belongs to the new object.
  TempArchive(TempArchive&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), size_(other.size_) {}
  TempArchive& operator=(TempArchive&&) = delete;
  ~TempArchive() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  // Only pieces written in full count towards the size.
  Status write(std::string_view data) {
    auto written = writeAll(fd_.get(), path_, data);
    if (written) size_ += data.size();
    return written;
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Gives up ownership: with the path emptied, the destructor closes the descriptor but leaves the
  // file in place for the caller.
  fs::path keep() && { return std::exchange(path_, {}); }

 private:
  TempArchive(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path path_;
  std::size_t size_ = 0;
};

// What the streamed download met: a refusal's status and excerpt, or the file and its failure.
struct Download {
  // Stays 0 until the response headers arrive, which tells a failed request from a refused one.
  long status = 0;
  std::string refusal;
  std::optional<TempArchive> file;
  // Set when creating or writing the file failed, so that a local failure is not reported as a
  // transport error.
  std::optional<Error> writeError;
};

// The transport error without the URL's query, which carries the device secret.
std::string redactQuery(std::string message) {
  // Works on the first quoted part, skipping a backslash together with the character after it: GET
  // "/a?b=c": EOF becomes GET "/a": EOF. Without a question mark inside the quotes the message
  // stays as it is.
  const auto open = message.find('"');
  if (open == std::string::npos) return message;
  std::size_t close = open + 1;
  while (close < message.size() && message[close] != '"') close += message[close] == '\\' ? 2 : 1;
  const auto query = message.find('?', open);
  if (query < close) message.erase(query, close - query);
  return message;
}

}  // namespace

std::string firmwareURL(const Config& cfg, std::string_view version, std::string_view downloadURL) {
  std::string path;
  if (downloadURL.empty()) path = "/api/firmware/download/" + std::string(version);
  else if (downloadURL.starts_with('/')) path = downloadURL;
  else return std::string(downloadURL);
  // A given path may bring its own query: "/f.zip" continues with "?device_id=", "/f.zip?x=1" with
  // "&device_id=".
  const char separator = path.find('?') == std::string::npos ? '?' : '&';
  return cfg.VPSURL + path + separator + "device_id=" + queryEscape(cfg.DeviceID) +
         "&device_secret=" + queryEscape(cfg.DeviceSecret);
}

// Without a question mark find gives npos, and substr then returns the whole URL.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// The header callback chooses between file and excerpt, the body callback fills the chosen one,
// and the checks after perform turn what was recorded into one result. On each error return the
// local Download is destroyed, and a partial archive is deleted with it.
Result<fs::path> UpdateService::downloadFirmware(std::string_view version, std::string_view downloadURL,
                                                 const fs::path& tempDir) {
  const std::string url = firmwareURL(cfg_, version, downloadURL);
  agentLog("Update", "Downloading firmware from " + withoutQuery(url));
  Download download;
  HttpRequest request;
  request.url = url;
  request.timeout = kServiceCallLimit;
  request.onHeaders = [&](const HttpResponse& response) {
    download.status = response.status;
    // A refusal goes on to the body, whose beginning becomes the error text.
    if (response.status != 200) return true;
    auto file = TempArchive::create(tempDir);
    if (!file) download.writeError = file.error();
    else download.file.emplace(std::move(*file));
    return file.has_value();
  };
  request.onBody = [&](std::string_view piece) {
    if (download.status != 200) {
      // The excerpt never exceeds the limit, so the subtraction cannot wrap. With 500 bytes held,
      // a piece of 100 adds 12, and the full excerpt then ends the transfer.
      download.refusal.append(piece.substr(0, kRefusalExcerpt - download.refusal.size()));
      return download.refusal.size() < kRefusalExcerpt;
    }
    auto written = download.file->write(piece);
    if (!written) download.writeError = written.error();
    return written.has_value();
  };
  const auto response = client_.perform(request);
  // The recorded causes are tested before the response, because a transfer stopped by a callback
  // may itself come back as a transport error that hides the reason.
  if (download.writeError) return std::unexpected(download.writeError->wrap("write"));
  if (download.status != 0 && download.status != 200) {
    return fail("status " + std::to_string(download.status) + ": " + download.refusal);
  }
  if (!response) {
    // Before the answer the request failed; after it, copying the body did.
    return fail((download.file ? "write: " : "GET: ") + redactQuery(response.error().message));
  }
  // The size is read first, as keep consumes the object.
  const std::size_t bytes = download.file->size();
  fs::path path = std::move(*download.file).keep();
  agentLog("Update", "Downloaded " + std::to_string(bytes) + " bytes to " + path.string());
  return path;
}

void UpdateService::reportUpdateStatus(std::string_view version, std::string_view status, std::string_view reason) {
  OrderedJSON body{{"device_id", cfg_.DeviceID},
                   {"device_secret", cfg_.DeviceSecret},
                   {"version", version},
                   {"status", status}};
  // The key is left out entirely when there is no reason, rather than sent empty.
  if (!reason.empty()) body["error_message"] = reason;
  const auto response = service_.postJSON("/api/firmware/status", dumpJSON(body));
  // The caller learns nothing of a failure here, so a lost report does not stop an update.
  if (!response) {
    return agentLog("Update", "Failed to report status=" + std::string(status) + ": " + response.error().message);
  }
  agentLog("Update", "Reported status=" + std::string(status) + " for version=" + std::string(version) + " (HTTP " +
                         std::to_string(response->status) + ")");
}

}  // namespace corvia::agent
