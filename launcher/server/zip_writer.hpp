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

  // Each call returns false when the sink refused bytes; the archive is then unusable.
  bool addDirectory(std::string_view name);  // name ends with "/"
  bool beginFile(std::string_view name);
  bool writeData(std::string_view data);  // file data of the open entry
  bool endFile();                         // data descriptor of the open entry
  bool finish();                          // central directory and end records

  [[nodiscard]] std::uint64_t bytesWritten() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool directory = false;
  };
  bool emit(std::span<const std::string_view> pieces);
  bool writeLocalHeader(const Entry& entry);

  Sink sink_;
  std::vector<Entry> entries_;
  std::uint64_t offset_ = 0;
  bool inFile_ = false;
};

}  // namespace corvia::server
