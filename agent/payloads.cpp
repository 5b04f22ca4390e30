// Typed reads of payload objects with the first error kept.
#include "agent/payloads.hpp"

#include <limits>
#include <optional>

namespace corvia::agent {
namespace {

// Reads the fields of one object; a null object or value leaves the fields as they are.
class Fields {
 public:
  // Keeps a reference to `object`, which must outlive this reader. A discarded value or one that
  // is neither null nor an object is an error from the start, so all the reads that follow do
  // nothing.
  Fields(const JSON& object, std::string_view record) : object_(object), record_(record) {
    if (object.is_discarded()) {
      error_ = Error("unexpected end of JSON input");
    } else if (!object.is_null() && !object.is_object()) {
      mismatch("", object);
    }
  }

  void text(std::string_view key, std::string& field) {
    if (const JSON* value = find(key)) {
      if (value->is_string()) {
        field = value->get<std::string>();
      } else {
        mismatch(key, *value);
      }
    }
  }

  void flag(std::string_view key, bool& field) {
    if (const JSON* value = find(key)) {
      if (value->is_boolean()) {
        field = value->get<bool>();
      } else {
        mismatch(key, *value);
      }
    }
  }

  // Takes whole numbers within the range of the field's type; the rest is a mismatch, never a
  // truncated value. For a uint16 field 65535 is stored, while 65536, -1 and 1.5 fail and leave
  // the field as it was.
  template <class Integer>
  void integer(std::string_view key, Integer& field) {
    const JSON* value = find(key);
    if (value == nullptr) return;
    if (value->is_number_integer() || value->is_number_unsigned()) {
      // Signed and unsigned values are compared in their own 64-bit type, since a number above the
      // int64 maximum would turn negative if it were read as signed.
      const bool fits = value->is_number_unsigned()
                            ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())
                            : value->get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) &&
                                  value->get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<Integer>::max());
      if (fits) {
        field = value->is_number_unsigned() ? static_cast<Integer>(value->get<std::uint64_t>())
                                            : static_cast<Integer>(value->get<std::int64_t>());
        return;
      }
    }
    mismatch(key, *value);
  }

  // A missing or null member gives a reader over kNull, whose reads change nothing. The inner
  // reader keeps its own error, which is lost unless the caller hands it back through take().
  Fields nested(std::string_view key, std::string_view record) {
    const JSON* value = find(key);
    return Fields(value != nullptr ? *value : kNull, record);
  }
  // An error already held here wins, so call this after the reads of the outer object that should
  // come first.
  void take(const Fields& inner) {
    if (!error_ && inner.error_) error_ = inner.error_;
  }

  // The record is handed out only when no read failed; fields filled before the error go with it.
  template <class Record>
  Result<Record> result(Record record) const {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  // Static because Fields holds a reference: a temporary null made in nested() would be gone
  // before the returned reader used it.
  static inline const JSON kNull = nullptr;

  const JSON* find(std::string_view key) const {
    // After the first error every lookup finds nothing, which is what keeps that error and stops
    // further fields from being filled.
    if (error_ || !object_.is_object()) return nullptr;
    const auto found = object_.find(std::string(key));
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  void mismatch(std::string_view key, const JSON& value) {
    if (error_) return;
    // Reads such as "json: cannot unmarshal string into field CandidatePayload.sdpMLineIndex";
    // with an empty key, as for a payload that is an array, "json: cannot unmarshal array into
    // value of type OfferPayload".
    error_ = Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                   (key.empty() ? "value of type " + std::string(record_) : "field " + std::string(record_) + "." + std::string(key)));
  }

  const JSON& object_;
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace

std::string senderIdentity(const Sender& sender) {
  if (!sender.email.empty()) return sender.email;
  return sender.name.empty() ? "unknown" : sender.name;
}

Result<OfferPayload> decodeOffer(const JSON& payload) {
  OfferPayload offer;
  Fields fields(payload, "OfferPayload");
  fields.text("type", offer.Type);
  fields.text("sdp", offer.SDP);
  fields.text("req_id", offer.ReqID);
  // A "sender" that is not an object is reported by this inner reader as a value of type Sender,
  // and reaches the result through take() below.
  Fields sender = fields.nested("sender", "Sender");
  sender.text("id", offer.sender.id);
  sender.text("email", offer.sender.email);
  sender.text("name", offer.sender.name);
  fields.take(sender);
  return fields.result(std::move(offer));
}

Result<CandidatePayload> decodeCandidate(const JSON& payload) {
  CandidatePayload candidate;
  Fields fields(payload, "CandidatePayload");
  fields.text("candidate", candidate.Candidate);
  fields.text("sdpMid", candidate.SDPMid);
  fields.integer("sdpMLineIndex", candidate.SDPMLineIndex);
  return fields.result(std::move(candidate));
}

Result<UpdatePayload> decodeUpdate(const JSON& payload) {
  UpdatePayload update;
  Fields fields(payload, "UpdatePayload");
  fields.text("version", update.Version);
  fields.text("download_url", update.DownloadURL);
  fields.text("sha256", update.SHA256);
  fields.flag("includes_agent", update.IncludesAgent);
  fields.text("changelog", update.Changelog);
  return fields.result(std::move(update));
}

Result<ShareDownloadPayload> decodeShareDownload(const JSON& payload) {
  ShareDownloadPayload share;
  Fields fields(payload, "ShareDownloadPayload");
  fields.text("token", share.Token);
  fields.text("request_id", share.RequestID);
  fields.integer("chunk_size", share.ChunkSize);
  fields.integer("num_streams", share.NumStreams);
  return fields.result(std::move(share));
}

std::vector<std::string> decodeRevoked(const JSON& payload) {
  std::vector<std::string> revoked;
  if (!payload.is_object() || !payload.contains("revoked") || !payload["revoked"].is_array()) return revoked;
  for (const auto& entry : payload["revoked"]) {
    // The limit counts the entries kept, not those seen: empty, overlong or non-text entries are
    // passed over without using up a place. Duplicates are kept and do count.
    if (revoked.size() == kMaxRevoked) break;
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty() &&
        entry.get_ref<const std::string&>().size() <= kMaxEmailBytes) {
      revoked.push_back(entry.get<std::string>());
    }
  }
  return revoked;
}

}  // namespace corvia::agent
