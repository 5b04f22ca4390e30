// Streaming zip writer: stored entries, data descriptors, ZIP64 past the 32-bit limits.
#include "launcher/server/download/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvia::server {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

// Version 2.0 covers stored entries, folders and descriptors; 4.5 is the first with ZIP64.
constexpr std::uint16_t kVersionBasic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// Entries are made on Unix (host 3): UnZip reads the names of MS-DOS entries in the DOS code
// page, UTF-8 flag or not, and mangles them. Unix entries need permission bits in the external
// attributes, or extractors create files nobody may read; folders also keep the MS-DOS bit.
constexpr std::uint16_t kHostUnix = 3 << 8;
constexpr std::uint32_t kFileAttributes = 0100644U << 16;
constexpr std::uint32_t kDirectoryAttributes = (040755U << 16) | 0x10;
constexpr std::uint16_t kFlagDescriptor = 1U << 3;
constexpr std::uint16_t kFlagUtf8 = 1U << 11;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kZip64ExtraSize = 4 + 3 * 8;  // id, length, sizes and offset
constexpr std::uint16_t kZip64EndRecordSize = 44;     // counted after the size field

constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
// Small records gather up to this size so they ride along with the next data.
constexpr std::size_t kHoldLimit = 64 * 1024;

void putLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint64_t value) { putLittleEndian(out, value, 2); }
void put32(std::string& out, std::uint64_t value) { putLittleEndian(out, value, 4); }
void put64(std::string& out, std::uint64_t value) { putLittleEndian(out, value, 8); }

// A value that reaches the limit is stored as the limit itself, telling readers to look in
// the ZIP64 records.
std::uint64_t capped(std::uint64_t value, std::uint64_t limit) { return std::min(value, limit); }

bool plainAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t entryFlags(std::string_view name, bool directory) {
  std::uint16_t flags = directory ? 0 : kFlagDescriptor;
  if (!plainAscii(name)) flags |= kFlagUtf8;
  return flags;
}

}  // namespace

ZipWriter::ZipWriter(Sink sink) : sink_(std::move(sink)) {}

bool ZipWriter::addDirectory(std::string_view name) {
  std::string directoryName(name);
  if (!directoryName.ends_with('/')) directoryName += '/';
  return addEntry(Entry{.name = std::move(directoryName), .directory = true});
}

bool ZipWriter::beginFile(std::string_view name) {
  if (!addEntry(Entry{.name = std::string(name)})) return false;
  inFile_ = true;
  return true;
}

bool ZipWriter::writeData(std::string_view data) {
  if (!inFile_ || closed_) return false;
  if (data.empty()) return true;
  Entry& entry = entries_.back();
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(entry.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entry.size += data.size();
  return emit(data);
}

bool ZipWriter::endFile() {
  if (!inFile_) return false;
  inFile_ = false;
  return hold(dataDescriptor(entries_.back()));
}

bool ZipWriter::finish() {
  if (inFile_ && !endFile()) return false;
  const std::uint64_t directoryOffset = offset_;
  for (const Entry& entry : entries_) {
    if (!hold(centralHeader(entry))) return false;
  }
  if (!hold(endRecords(entries_.size(), directoryOffset, offset_ - directoryOffset))) return false;
  const bool delivered = emit({});
  closed_ = true;
  return delivered;
}

bool ZipWriter::addEntry(Entry entry) {
  if (inFile_ && !endFile()) return false;
  // The name length field has 16 bits.
  if (closed_ || entry.name.size() > kMax16) return false;
  entry.offset = offset_;
  entries_.push_back(std::move(entry));
  return hold(localHeader(entries_.back()));
}

bool ZipWriter::hold(std::string_view record) {
  if (closed_) return false;
  held_ += record;
  offset_ += record.size();
  return held_.size() < kHoldLimit || emit({});
}

bool ZipWriter::emit(std::string_view data) {
  std::array<std::string_view, 2> pieces;
  std::size_t count = 0;
  if (!held_.empty()) pieces[count++] = held_;
  if (!data.empty()) pieces[count++] = data;
  const bool delivered = count == 0 || sink_(std::span(pieces.data(), count));
  held_.clear();
  offset_ += data.size();
  closed_ = closed_ || !delivered;
  return delivered;
}

// The local header comes before the data, so CRC and sizes are zero and follow in the
// descriptor; its version stays 2.0 because ZIP64 use is not known yet.
std::string ZipWriter::localHeader(const Entry& entry) {
  std::string out;
  put32(out, kLocalHeaderSignature);
  put16(out, kVersionBasic);
  put16(out, entryFlags(entry.name, entry.directory));
  put16(out, 0);  // method: stored
  put32(out, 0);  // modification time and date
  put32(out, 0);  // CRC-32
  put64(out, 0);  // compressed and uncompressed size
  put16(out, entry.name.size());
  put16(out, 0);  // extra field length
  out += entry.name;
  return out;
}

std::string ZipWriter::dataDescriptor(const Entry& entry) {
  const int sizeBytes = entry.size >= kMax32 ? 8 : 4;
  std::string out;
  put32(out, kDescriptorSignature);
  put32(out, entry.crc);
  putLittleEndian(out, entry.size, sizeBytes);  // compressed
  putLittleEndian(out, entry.size, sizeBytes);  // uncompressed
  return out;
}

// An entry past a 32-bit limit marks all three fields and carries all three values in its
// ZIP64 extra field. Carrying only the overflowing ones is also valid, but UnZip 6.0 then
// misreads the field of an entry that follows one of exactly 0xFFFFFFFF bytes.
std::string ZipWriter::centralHeader(const Entry& entry) {
  const bool zip64 = entry.size >= kMax32 || entry.offset >= kMax32;
  const std::uint16_t version = zip64 ? kVersionZip64 : kVersionBasic;
  const std::uint64_t size = zip64 ? kMax32 : entry.size;
  const std::uint64_t offset = zip64 ? kMax32 : entry.offset;

  std::string out;
  put32(out, kCentralHeaderSignature);
  put16(out, kHostUnix | version);  // made by
  put16(out, version);              // needed to extract
  put16(out, entryFlags(entry.name, entry.directory));
  put16(out, 0);  // method: stored
  put32(out, 0);  // modification time and date
  put32(out, entry.crc);
  put32(out, size);  // compressed
  put32(out, size);  // uncompressed
  put16(out, entry.name.size());
  put16(out, zip64 ? kZip64ExtraSize : 0);
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, entry.directory ? kDirectoryAttributes : kFileAttributes);
  put32(out, offset);
  out += entry.name;
  if (zip64) {
    put16(out, kZip64ExtraId);
    put16(out, kZip64ExtraSize - 4);
    put64(out, entry.size);  // uncompressed
    put64(out, entry.size);  // compressed
    put64(out, entry.offset);
  }
  return out;
}

std::string ZipWriter::endRecords(std::uint64_t entries, std::uint64_t directoryOffset,
                                  std::uint64_t directorySize) {
  std::string out;
  if (entries >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32) {
    put32(out, kZip64EndSignature);
    put64(out, kZip64EndRecordSize);
    put16(out, kHostUnix | kVersionZip64);  // made by
    put16(out, kVersionZip64);              // needed to extract
    put32(out, 0);                          // this disk
    put32(out, 0);                          // disk with the central directory
    put64(out, entries);                    // on this disk
    put64(out, entries);                    // in total
    put64(out, directorySize);
    put64(out, directoryOffset);

    put32(out, kZip64LocatorSignature);
    put32(out, 0);  // disk with the ZIP64 end record
    put64(out, directoryOffset + directorySize);
    put32(out, 1);  // total disks
  }
  put32(out, kEndSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the central directory
  put16(out, capped(entries, kMax16));
  put16(out, capped(entries, kMax16));
  put32(out, capped(directorySize, kMax32));
  put32(out, capped(directoryOffset, kMax32));
  put16(out, 0);  // comment length
  return out;
}

}  // namespace corvia::server
