// Streaming zip writer: stored entries, data descriptors, ZIP64 past the 32-bit limits.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvia::server {

class ZipWriter {
 public:
  // Receives the archive's bytes in order; returns false when they could not be delivered.
  using Sink = std::function<bool(std::span<const std::string_view>)>;

  explicit ZipWriter(Sink sink);

  // Each call returns false when the sink refused bytes; the archive is then unusable. Headers
  // and descriptors are held back (up to 64 KiB) and go out with the next file data or at
  // finish, so a refusal shows at the call that delivers them. Opening an entry or finishing
  // ends an open file entry first.
  bool addDirectory(std::string_view name);  // name ends with "/"
  bool beginFile(std::string_view name);
  bool writeData(std::string_view data);  // file data of the open entry
  bool endFile();                         // data descriptor of the open entry
  bool finish();                          // central directory and end records

  [[nodiscard]] std::uint64_t bytesWritten() const { return offset_; }  // held bytes included

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool directory = false;
  };
  static std::string localHeader(const Entry& entry);
  static std::string dataDescriptor(const Entry& entry);
  static std::string centralHeader(const Entry& entry);
  static std::string endRecords(std::uint64_t entries, std::uint64_t directoryOffset,
                                std::uint64_t directorySize);

  bool addEntry(Entry entry);
  bool hold(std::string_view record);
  bool emit(std::string_view data);

  Sink sink_;
  std::vector<Entry> entries_;
  std::string held_;  // records not yet given to the sink; they go out with the next data
  std::uint64_t offset_ = 0;
  bool inFile_ = false;
  bool closed_ = false;  // refused by the sink or finished
};

}  // namespace corvia::server
