// Archives from ZipWriter, read back by independent readers: Python's zipfile and Info-ZIP unzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/handles.hpp"
#include "launcher/server/download/zip_writer.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;

// One line per entry: name, size, flags, version needed, Unix mode, MS-DOS attributes, CRC-32.
// Files small enough are read, which checks their bytes against the CRC; "-" marks big ones.
constexpr std::string_view kListScript = R"(
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        crc = info.CRC
        if info.file_size >= 1 << 20:
            crc = "-"
        elif not info.is_dir():
            archive.read(info)
        print(info.filename, info.file_size, info.flag_bits, info.extract_version,
              stat.filemode(info.external_attr >> 16), info.external_attr & 0xFFFF, crc, sep="\t")
)";

// A status of -1 stands until a normal exit replaces it, so a pipe that could not be opened or a
// child killed by a signal also fails a comparison with 0.
struct Command {
  int status = -1;
  std::string output;
};

// Runs the command through the shell with stderr folded into the output, so a failing reader's
// message appears in the test failure. The text is not quoted here, so paths with spaces or shell
// characters would be split or interpreted.
Command run(const std::string& command) {
  Command result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  // Reading to end of file before pclose matters: a child that still had output to write could
  // otherwise block or die on the closed pipe.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    result.output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Decimal text, because the Python script prints info.CRC as a plain integer.
std::string crcOf(std::string_view data) {
  return std::to_string(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string lines(std::initializer_list<std::string> each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// Starts at the last byte, the most significant one, and shifts it up as lower bytes follow:
// "\x05\x06" gives 0x06, then 0x0605. Eight bytes fill the result; with longer input the highest
// bytes would be shifted out.
std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

// The sink holds a reference, so the string must outlive the writer. It copies each piece during
// the call and accepts everything.
ZipWriter::Sink into(std::string& archive) {
  return [&archive](std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) archive += piece;
    return true;
  };
}

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real directory name only afterwards.
    std::string pattern = (fs::temp_directory_path() / "zip-writer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "list.py") << kListScript;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before a reader opens it. The name is fixed, so a second save in one test overwrites the
  // first.
  fs::path save(std::string_view archive) {
    const fs::path path = dir_ / "archive.zip";
    std::ofstream(path, std::ios::binary) << archive;
    return path;
  }
  // Python's output goes to a pipe, where the locale could pick another encoding; forcing UTF-8
  // keeps names such as "Été" comparable byte for byte.
  Command list(const fs::path& archive) {
    return run("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + (dir_ / "list.py").string() + " " +
               archive.string());
  }

  fs::path dir_;
};

TEST_F(ZipWriterTest, ReadersSeeFoldersFilesAndTheirBytes) {
  // 300 KiB is 307200 bytes, below the script's 1 MiB limit, so Python reads this entry and checks
  // its CRC. Since 7 is odd, the pattern runs through all 256 byte values before repeating.
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  std::string archive;
  ZipWriter zip(into(archive));
  ASSERT_TRUE(zip.addDirectory("docs/"));
  ASSERT_TRUE(zip.beginFile("docs/a.txt"));
  ASSERT_TRUE(zip.writeData("hello "));
  ASSERT_TRUE(zip.writeData("world"));
  ASSERT_TRUE(zip.endFile());
  ASSERT_TRUE(zip.beginFile("docs/empty"));
  ASSERT_TRUE(zip.endFile());
  // Passed without a trailing slash, yet the listing expects "Fotos/Été/": the writer has to add
  // it.
  ASSERT_TRUE(zip.addDirectory("Fotos/Été"));
  ASSERT_TRUE(zip.beginFile("Fotos/Été/naïve.bin"));
  ASSERT_TRUE(zip.writeData(large));
  // The last file is still open here. The expected listing shows it with full size and CRC, so
  // finish has to end an open entry itself.
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(zip.bytesWritten(), archive.size());

  const fs::path path = save(archive);
  const Command listing = list(path);
  ASSERT_EQ(listing.status, 0) << listing.output;
  // Flags: 8 = data descriptor, 2048 = UTF-8 name; 16 = MS-DOS folder attribute.
  EXPECT_EQ(listing.output,
            lines({
                "docs/\t0\t0\t20\tdrwxr-xr-x\t16\t0",
                "docs/a.txt\t11\t8\t20\t-rw-r--r--\t0\t" + crcOf("hello world"),
                "docs/empty\t0\t8\t20\t-rw-r--r--\t0\t0",
                "Fotos/Été/\t0\t2048\t20\tdrwxr-xr-x\t16\t0",
                "Fotos/Été/naïve.bin\t307200\t2056\t20\t-rw-r--r--\t0\t" + crcOf(large),
            }));
  const Command test = run("unzip -t " + path.string());
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("testing: Fotos/Été/naïve.bin "), std::string::npos) << test.output;
}

TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  std::string archive;
  ZipWriter zip(into(archive));
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const Command listing = list(save(archive));
  EXPECT_EQ(listing.status, 0) << listing.output;
  EXPECT_EQ(listing.output, "");
}

TEST_F(ZipWriterTest, OverlongNameIsRefusedAndTheArchiveGoesOn) {
  std::string archive;
  ZipWriter zip(into(archive));
  // 0x10000 is 65536, one more than the 16-bit name length field can hold.
  EXPECT_FALSE(zip.beginFile(std::string(0x10000, 'a')));
  ASSERT_TRUE(zip.addDirectory("d/"));
  ASSERT_TRUE(zip.finish());
  const Command listing = list(save(archive));
  EXPECT_EQ(listing.output, "d/\t0\t0\t20\tdrwxr-xr-x\t16\t0\n");
}

// The sink accepts a given number of calls and then refuses. From the first failed result on,
// every later operation must fail too, without calling the sink again.
TEST(ZipWriterSink, NothingIsOfferedAfterARefusal) {
  for (const int accepted : {0, 1, 2, 3}) {
    SCOPED_TRACE(accepted);
    int calls = 0;
    ZipWriter zip([&](std::span<const std::string_view>) { return ++calls <= accepted; });
    // A braced list is evaluated left to right, so these operations run in the order written.
    const std::vector<bool> results{
        zip.addDirectory("d/"), zip.beginFile("f"), zip.writeData("a"), zip.writeData("b"),
        zip.writeData("c"),     zip.endFile(),      zip.finish()};
    const auto refused = std::ranges::find(results, false);
    ASSERT_NE(refused, results.end());
    EXPECT_TRUE(std::all_of(refused, results.end(), [](bool result) { return !result; }));
    // The refused call is counted as well: with accepted at 0, addDirectory makes the one call and
    // nothing follows.
    EXPECT_EQ(calls, accepted + 1);
  }
}

// Almost 4 GiB of zeros pass through the writer; only the records are kept, at their offsets, and
// written into a sparse file whose holes stand for the zeros.
TEST_F(ZipWriterTest, Zip64PastFourGiB) {
  constexpr std::uint64_t kBigSize = 0xFFFFFFFF;  // the first size the 32-bit fields cannot hold
  const std::string zeros(1 << 20, '\0');
  std::vector<std::pair<std::uint64_t, std::string>> records;
  std::uint64_t size = 0;
  ZipWriter zip([&](std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
      // Bulk data is recognised by address, not content: every chunk starts at zeros.data(), so
      // this relies on the writer handing the caller's view through uncopied. Other pieces are
      // copied along with their offset in the archive.
      if (piece.data() != zeros.data()) records.emplace_back(size, piece);
      size += piece.size();
    }
    return true;
  });
  ASSERT_TRUE(zip.beginFile("big.bin"));
  // 0xFFFFFFFF bytes make 4095 full chunks of 1 MiB and a last one of 1048575 bytes.
  for (std::uint64_t left = kBigSize; left > 0;) {
    const auto chunk =
        std::string_view(zeros).substr(0, std::min<std::uint64_t>(left, zeros.size()));
    ASSERT_TRUE(zip.writeData(chunk));
    left -= chunk.size();
  }
  ASSERT_TRUE(zip.endFile());
  ASSERT_TRUE(zip.beginFile("after.txt"));
  ASSERT_TRUE(zip.writeData("past 4 GiB"));
  ASSERT_TRUE(zip.finish());
  ASSERT_EQ(zip.bytesWritten(), size);

  const fs::path path = dir_ / "big.zip";
  const UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(file);
  // pwrite bypasses user-space buffering, so the readers started below see these bytes although
  // the file is still open.
  for (const auto& [offset, bytes] : records) {
    ASSERT_EQ(pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(ftruncate(file.get(), static_cast<off_t>(size)), 0);
  const auto readAt = [&](std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a string.
    EXPECT_EQ(pread(file.get(), bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    return bytes;
  };

  // The descriptor after the big entry's data carries 8-byte sizes.
  const std::string descriptor = readAt(30 + 7 + kBigSize, 24);
  // The offset above is the 30-byte fixed local header, the 7 bytes of "big.bin" and the data. The
  // 24 bytes are signature, CRC-32 and two sizes of 8 bytes each.
  EXPECT_EQ(descriptor.substr(0, 4), "PK\x07\x08");
  EXPECT_EQ(littleEndian(std::string_view(descriptor).substr(8, 8)), kBigSize);
  EXPECT_EQ(littleEndian(std::string_view(descriptor).substr(16, 8)), kBigSize);
  // The classic end record marks only the central directory's offset as overflowing.
  const std::string end = readAt(size - 22, 22);
  EXPECT_EQ(end.substr(0, 4), "PK\x05\x06");
  // Two entries fit the 16-bit count at offset 10, so it keeps its true value while the offset
  // field at 16 is all ones.
  EXPECT_EQ(littleEndian(std::string_view(end).substr(10, 2)), 2U);
  EXPECT_EQ(littleEndian(std::string_view(end).substr(16, 4)), 0xFFFFFFFFU);

  // Reading "after.txt" takes its offset from the ZIP64 extra field.
  const Command listing = list(path);
  ASSERT_EQ(listing.status, 0) << listing.output;
  EXPECT_EQ(listing.output, lines({"big.bin\t4294967295\t8\t45\t-rw-r--r--\t0\t-",
                                   "after.txt\t10\t8\t45\t-rw-r--r--\t0\t" + crcOf("past 4 GiB")}));
  const Command unzipList = run("unzip -l " + path.string());
  EXPECT_EQ(unzipList.status, 0) << unzipList.output;
}

TEST_F(ZipWriterTest, Zip64EndRecordsFromTheEntryLimit) {
  // 65535 is itself the overflow marker in the 16-bit count, so exactly this many entries already
  // need the ZIP64 records.
  constexpr int kEntries = 0xFFFF;
  std::string archive;
  ZipWriter zip(into(archive));
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(zip.addDirectory("d" + std::to_string(i) + "/"));
  ASSERT_TRUE(zip.finish());
  // The classic record marks the count as overflowing; the ZIP64 record behind the locator
  // holds it.
  const std::string_view tail = std::string_view(archive).substr(archive.size() - 22 - 20);
  // The tail is the 20-byte locator followed by the 22-byte classic record, hence the 20 added to
  // each field offset.
  EXPECT_EQ(littleEndian(tail.substr(20 + 10, 2)), 0xFFFFU);
  EXPECT_LT(littleEndian(tail.substr(20 + 16, 4)), 0xFFFFFFFFU);
  // Fatal on mismatch, since the next step uses the locator's bytes 8 to 15 as an offset, and
  // substr throws if that lies past the end.
  ASSERT_EQ(tail.substr(0, 4), "PK\x06\x07");
  const std::string_view zip64End =
      std::string_view(archive).substr(littleEndian(tail.substr(8, 8)));
  EXPECT_EQ(zip64End.substr(0, 4), "PK\x06\x06");
  // Bytes 32 to 39 of the ZIP64 end record hold the total entry count.
  EXPECT_EQ(littleEndian(zip64End.substr(32, 8)), static_cast<std::uint64_t>(kEntries));

  const fs::path path = save(archive);
  const Command totals = run("unzip -Zt " + path.string());
  EXPECT_EQ(totals.status, 0) << totals.output;
  EXPECT_TRUE(totals.output.starts_with("65535 files, 0 bytes uncompressed")) << totals.output;
  const Command test = run("unzip -tqq " + path.string());
  EXPECT_EQ(test.status, 0) << test.output;
}

}  // namespace
}  // namespace corvia::server
