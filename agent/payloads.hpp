// The payload records of inbound signalling messages, decoded as the service sends them: keys
// not listed are ignored, a missing key leaves its field empty, a value of the wrong type fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace corvia::agent {

struct Sender {
  std::string id;
  std::string email;
  std::string name;
};
// The sender as sessions know it: the e-mail, else the name, else "unknown".
std::string senderIdentity(const Sender& sender);

struct OfferPayload {
  std::string Type;
  std::string SDP;
  std::string ReqID;
  Sender sender;
};

struct CandidatePayload {
  std::string Candidate;
  std::string SDPMid;
  std::uint16_t SDPMLineIndex = 0;
};

struct UpdatePayload {
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
  bool IncludesAgent = false;
  std::string Changelog;
};

struct ShareDownloadPayload {
  std::string Token;
  std::string RequestID;
  std::int64_t ChunkSize = 0;
  std::int64_t NumStreams = 0;
};

Result<OfferPayload> decodeOffer(const JSON& payload);
Result<CandidatePayload> decodeCandidate(const JSON& payload);
Result<UpdatePayload> decodeUpdate(const JSON& payload);
Result<ShareDownloadPayload> decodeShareDownload(const JSON& payload);
// The "revoked" addresses of an "acl_changed" payload: at most kMaxRevoked texts of at most
// kMaxEmailBytes each; anything else in it is not read, and a payload without them revokes none.
inline constexpr std::size_t kMaxRevoked = 1000;
inline constexpr std::size_t kMaxEmailBytes = 320;
std::vector<std::string> decodeRevoked(const JSON& payload);

}  // namespace corvia::agent
