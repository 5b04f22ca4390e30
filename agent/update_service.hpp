// The updater's calls to the service: the release download and the status reports.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/signal_http.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

// Where the release comes from: the service's download path for the version, or the given path
// on the service, both with the device's credentials escaped into the query; any other given
// URL unchanged, without credentials.
std::string firmwareURL(const Config& cfg, std::string_view version, std::string_view downloadURL);
// The URL with its query left out, for log lines.
std::string withoutQuery(std::string_view url);

class UpdateService {
 public:
  explicit UpdateService(Config cfg) : cfg_(std::move(cfg)), client_(serviceClientOptions()), service_(cfg_, client_) {}

  // downloadFirmware: the archive in a new "corvos_fw_*.zip" below tempDir.
  Result<std::filesystem::path> downloadFirmware(std::string_view version, std::string_view downloadURL,
                                                 const std::filesystem::path& tempDir);
  // reportUpdateStatus: its outcome is only logged.
  void reportUpdateStatus(std::string_view version, std::string_view status, std::string_view reason = {});

 private:
  Config cfg_;
  HttpClient client_;
  ServiceClient service_;
};

}  // namespace corvia::agent
