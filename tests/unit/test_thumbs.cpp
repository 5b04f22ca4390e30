// Thumbnail sizes, format sniffing, decode limits, cache keys and the least-recently-used trims.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/server/thumbs/failed_builds.hpp"
#include "launcher/server/thumbs/thumb_build.hpp"
#include "launcher/server/thumbs/thumb_cache.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::server {
namespace {

using namespace std::string_literals;

// Checks the steps around making a thumbnail, mostly as tables of inputs and exact results,
// without decoding an image. A size parameter becomes a number, the number and the image's
// dimensions become a target box, and that box feeds the halving count and the plan that
// checkDecodeLimits judges. Image kinds and BMP dimensions are read from leading bytes. The cache
// tests cover keys, the order of removal and when a sweep is due, and one of them stores real
// files and waits for the sweeps. The last tests cover the memory of failed builds, which is keyed
// by strings and bounded.
TEST(ThumbSize, ParsesTheSizeParameter) {
  // Anything that is not a whole number, and anything below 1, falls back to 96, while larger
  // values are held at 512. Numbers too long for an integer follow their sign: the positive one
  // gives 512 and the negative one 96. A leading plus is accepted, a blank on either side is not.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 96},     {"0", 96},     {"-5", 96},   {"abc", 96},  {"1000", 512}, {"512", 512},
      {"513", 512}, {"511", 511},  {"1", 1},     {"+7", 7},    {" 5", 96},    {"5 ", 96},
      {"5x", 96},   {"1.5", 96},   {"-", 96},    {"+", 96},    {"007", 7},    {"99999999999999999999999", 512},
      {"-99999999999999999999", 96},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parseThumbSize(text), size) << '"' << text << '"';
}

TEST(ThumbSize, TargetKeepsTheAspectWithTheLongerSideAtS) {
  struct Case {
    int width, height, s;
    ThumbSize target;
  };
  // The shorter side is rounded down: 50 x 30 at 96 gives 96 * 30 / 50 = 57.6, hence 57, which
  // also shows that small images get a target larger than themselves. A side that would round to
  // 0, as with 1 x 5000, is raised to 1. In the last row 512 * 2147483646 does not fit 32 bits, so
  // the product needs a wider type.
  const std::vector<Case> cases = {
      {3000, 2000, 96, {96, 64}},   {1000, 3000, 96, {32, 96}},      {1, 5000, 96, {1, 96}},
      {5000, 1, 96, {96, 1}},       {2000, 3, 96, {96, 1}},          {500, 500, 96, {96, 96}},
      {50, 30, 96, {96, 57}},       {30, 50, 512, {307, 512}},       {6000, 4000, 512, {512, 341}},
      {100000, 99999, 512, {512, 511}}, {2147483647, 2147483646, 512, {512, 511}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbTarget(c.width, c.height, c.s), c.target) << c.width << "x" << c.height << " s " << c.s;
  }
}

TEST(ThumbSize, HalvesWhileTwiceTheTargetRemains) {
  struct Case {
    int width, height;
    ThumbSize target;
    int steps;
  };
  // A halving is taken only if both sides stay at least twice the target afterwards. 384 x 256
  // halves to 192 x 128, exactly twice 96 x 64, so it gets one step; 383 would fall to 191 and
  // gets none. 1 x 5000 gets none because its width has nothing to give, however tall it is.
  const std::vector<Case> cases = {
      {3000, 2000, {96, 64}, 3},  // 1500x1000, 750x500, 375x250
      {6000, 4000, {96, 64}, 4},  {383, 255, {96, 64}, 0},  {384, 256, {96, 64}, 1},
      {1, 5000, {1, 96}, 0},      {50, 30, {96, 57}, 0},    {767, 10000, {7, 96}, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halvingSteps(c.width, c.height, c.target), c.steps) << c.width << "x" << c.height;
  }
}

TEST(ThumbFormat, RecognisesImagesByTheirFirstBytes) {
  // The s suffix keeps the zero bytes inside the literals; without it the strings would end at the
  // first one. RIFF alone is not enough: the full WEBP tag must follow the length field, so WAVE
  // and the cut-off "WEB" are refused. The "ftypheic" literal is split because the f would
  // otherwise join the hex escape before it.
  const std::vector<std::pair<std::string, ImageKind>> cases = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, ImageKind::jpeg},
      {"\x89PNG\r\n\x1A\n\0\0\0\x0D"s, ImageKind::png},
      {"GIF89a\x01\0"s, ImageKind::gif},
      {"GIF87a"s, ImageKind::gif},
      {"BM\x36\0\0\0"s, ImageKind::bmp},
      {"II*\0\x08\0\0\0"s, ImageKind::tiff},
      {"MM\0*\0\0\0\x08"s, ImageKind::tiff},
      {"II+\0\x08\0\0\0"s, ImageKind::tiff},
      {"RIFF\x24\0\0\0WEBPVP8 "s, ImageKind::webp},
      {"RIFF\x24\0\0\0WAVEfmt "s, ImageKind::none},
      {"RIFF\x24\0\0\0WEB"s, ImageKind::none},
      {"\xFF\xD8"s, ImageKind::none},
      {"GIF90a"s, ImageKind::none},
      {"<svg xmlns="s, ImageKind::none},
      {"\0\0\0\x1C" "ftypheic"s, ImageKind::none},
      {""s, ImageKind::none},
  };
  for (const auto& [head, kind] : cases) EXPECT_EQ(sniffImage(head), kind) << head;
}

TEST(ThumbFormat, ReadsBmpDimensionsFromTheHeader) {
  // Builds the first 26 bytes of a BMP: a 14-byte file header, zero after "BM", then the info
  // size, width and height. Cutting the result to 25 bytes loses part of the height, so no size
  // may be reported.
  const auto head = [](std::uint32_t infoSize, std::uint32_t width, std::uint32_t height) {
    std::string bytes = "BM"s + std::string(12, '\0');
    for (const std::uint32_t field : {infoSize, width, height}) {
      // BMP fields are little-endian, so the lowest byte goes first.
      for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((field >> shift) & 0xFF);
    }
    return bytes;
  };
  // The core header has 16-bit dimensions: width then height in the four bytes of `width`.
  const std::vector<std::pair<std::string, std::optional<ThumbSize>>> cases = {
      {head(40, 300, 200), ThumbSize{300, 200}},
      {head(124, 20000, 20000), ThumbSize{20000, 20000}},
      {head(40, 300, static_cast<std::uint32_t>(-200)), ThumbSize{300, 200}},  // rows top-down
      {head(12, 200U << 16 | 300, 0), ThumbSize{300, 200}},
      {head(40, 0, 200), std::nullopt},
      {head(40, static_cast<std::uint32_t>(-300), 200), std::nullopt},
      {head(40, 300, 0x80000000U), std::nullopt},
      {head(8, 300, 200), std::nullopt},
      {head(40, 300, 200).substr(0, 25), std::nullopt},
      {"GIF89a" + head(40, 300, 200).substr(6), std::nullopt},
  };
  // A negative height only means another row order, so -200 reads as 200, but a negative width is
  // refused. 0x80000000 is refused too, as its magnitude does not fit an int.
  for (const auto& [bytes, size] : cases) EXPECT_EQ(bmpDimensions(bytes), size) << testing::PrintToString(bytes);
}

TEST(ThumbLimits, RefusesBombsAndKeepsRealPhotos) {
  struct Case {
    std::string name;
    DecodePlan plan;
    bool allowed;
  };
  // The target is worked out from the stored size, not the loaded one, so a decoder that shrinks
  // while loading does not change it.
  const auto plan = [](ImageKind kind, ThumbSize stored, ThumbSize loaded, int bands, int sampleBytes,
                       bool interlaced = false, bool subsampled = false) {
    return DecodePlan{kind,  stored,      loaded,     thumbTarget(stored.width, stored.height, 96),
                      bands, sampleBytes, interlaced, subsampled};
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  using enum ImageKind;
  // Several rows differ in one respect to show what decides. The largest WebP passes when loaded
  // at 2048 x 2048 and fails when loaded whole, and the progressive 45 MP JPEG passes only with
  // subsampled chroma. 10000 x 10000 is the last size to pass where one more column fails. The
  // last row multiplies to about 1.5e20 bytes, more than 64 bits hold, so the arithmetic must not
  // wrap round to a small number.
  const std::vector<Case> cases = {
      {"200 MP phone JPEG decoded at 1/8", plan(jpeg, {16320, 12240}, {2040, 1530}, 3, 1), true},
      {"progressive 45 MP JPEG, chroma subsampled", plan(jpeg, {8192, 5464}, {1024, 683}, 3, 1, true, true), true},
      {"progressive 45 MP JPEG, full chroma", plan(jpeg, {8192, 5464}, {1024, 683}, 3, 1, true), false},
      {"progressive 200 MP JPEG", plan(jpeg, {16320, 12240}, {2040, 1530}, 3, 1, true, true), false},
      {"100 MP PNG streams", plan(png, {10000, 10000}, {10000, 10000}, 4, 2), true},
      {"just over 100 MP", plan(png, {10001, 10000}, {10001, 10000}, 1, 1), false},
      {"interlaced 24 MP PNG", plan(png, {6000, 4000}, {6000, 4000}, 3, 1, true), true},
      {"interlaced 20000 x 20000 PNG", plan(png, {20000, 20000}, {20000, 20000}, 1, 1, true), false},
      {"interlaced 81 MP 16-bit PNG", plan(png, {9000, 9000}, {9000, 9000}, 2, 2, true), false},
      {"PNG a million pixels wide", plan(png, {1000000, 100}, {1000000, 100}, 4, 1), false},
      {"grey panorama 100000 x 1000", plan(png, {100000, 1000}, {100000, 1000}, 1, 1), true},
      {"GIF 5000 x 5000", plan(gif, {5000, 5000}, {5000, 5000}, 4, 1), true},
      {"GIF 9000 x 9000", plan(gif, {9000, 9000}, {9000, 9000}, 4, 1), false},
      {"BMP 4000 x 3000", plan(bmp, {4000, 3000}, {4000, 3000}, 4, 2), true},
      {"BMP 6000 x 6000", plan(bmp, {6000, 6000}, {6000, 6000}, 4, 2), false},
      {"largest WebP decoded at 1/8", plan(webp, {16383, 16383}, {2048, 2048}, 4, 1), true},
      {"largest WebP decoded whole", plan(webp, {16383, 16383}, {16383, 16383}, 4, 1), false},
      {"24 MP 16-bit TIFF", plan(tiff, {6000, 4000}, {6000, 4000}, 3, 2), true},
      {"48 MP 16-bit TIFF", plan(tiff, {8000, 6000}, {8000, 6000}, 3, 2), false},
      {"largest int sides", plan(tiff, {kMax, kMax}, {kMax, kMax}, 4, 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkDecodeLimits(c.plan).has_value(), c.allowed) << c.name;
}

TEST(ThumbCache, KeyDigestsPathTimeSizeAndS) {
  const std::string key = thumbKey("/share/a.jpg", 1700000000123456789, 12345, 96);
  // Pinning the exact digest catches a change of hash, field order or separator, which the
  // inequalities below would let through.
  EXPECT_EQ(key, "ef4c806ad5bc39ff55ae8ea16630e8e21fe66469");
  EXPECT_NE(thumbKey("/share/b.jpg", 1700000000123456789, 12345, 96), key);
  // The time differs by a single nanosecond, so it must not be rounded before hashing.
  EXPECT_NE(thumbKey("/share/a.jpg", 1700000000123456790, 12345, 96), key);
  EXPECT_NE(thumbKey("/share/a.jpg", 1700000000123456789, 12346, 96), key);
  EXPECT_NE(thumbKey("/share/a.jpg", 1700000000123456789, 12345, 97), key);
  // The zero bytes keep the fields apart: moving a digit from one to the next changes the key.
  EXPECT_NE(thumbKey("/share/a.jpg", 17, 12345, 96), thumbKey("/share/a.jpg", 171, 2345, 96));
}

TEST(ThumbCache, TrimsLeastRecentlyUsedFirstUntilWithinBudget) {
  struct Case {
    std::string name;
    std::vector<CacheItem> items;
    std::int64_t budget;
    std::vector<std::string> failing;
    std::vector<std::string> removed;
  };
  // In "oldest go first" the total of 180 falls to 120 without "old" and to 60 without "mid",
  // which ends the trim. When "a" cannot be removed its 60 bytes still count, so both "b" and "c"
  // have to go. Equal times need a stable order, or "y" might be removed in place of "x".
  const std::vector<Case> cases = {
      {"within budget", {{"a", 50, 1}, {"b", 50, 2}}, 100, {}, {}},
      {"oldest go first", {{"new", 60, 30}, {"old", 60, 10}, {"mid", 60, 20}}, 100, {}, {"old", "mid"}},
      {"stops once within", {{"c", 10, 3}, {"a", 100, 1}, {"b", 10, 2}}, 25, {}, {"a"}},
      {"failed removal does not count", {{"a", 60, 1}, {"b", 60, 2}, {"c", 60, 3}}, 100, {"a"}, {"b", "c"}},
      {"equal times keep listing order", {{"x", 60, 5}, {"y", 60, 5}}, 100, {}, {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> removed;
    // Returning false reports that the file is still there, so its size must stay in the total.
    trimToBudget(c.items, c.budget, [&](const std::string& path) {
      if (std::ranges::find(c.failing, path) != c.failing.end()) return false;
      removed.push_back(path);
      return true;
    });
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST(ThumbCache, SweepsAfterTheFirstStoreThenEachSixteenthOfTheBudgetOneAtATime) {
  // A sixteenth of 1600 is 100, the number of stored bytes that makes a sweep due.
  SweepSchedule schedule(1600);
  EXPECT_TRUE(schedule.stored(10)) << "the first store of the process";
  EXPECT_FALSE(schedule.stored(500)) << "a sweep is running";
  schedule.sweepDone();
  // The 500 bytes refused above were still counted, so a single byte is enough here.
  EXPECT_TRUE(schedule.stored(1)) << "stores during the sweep count";
  schedule.sweepDone();
  // Counting restarted when the last sweep was granted: 60 + 39 stays one short of 100.
  EXPECT_FALSE(schedule.stored(60));
  EXPECT_FALSE(schedule.stored(39));
  EXPECT_TRUE(schedule.stored(1)) << "100 bytes stored since the last sweep";
  EXPECT_TRUE(schedule.running());
  schedule.sweepDone();
  EXPECT_FALSE(schedule.running());
  EXPECT_FALSE(schedule.stored(99));
  // Sweeping to below the budget leaves room for stores made before the next sweep.
  EXPECT_LT(sweepTarget(1600), 1600);
}

// Adds up what lies directly in the folder, whatever its name. Listing and file_size can throw if
// files vanish meanwhile, so call it only while no sweep is running.
std::int64_t folderBytes(const std::filesystem::path& dir) {
  std::int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    total += static_cast<std::int64_t>(entry.file_size());
  }
  return total;
}

TEST(ThumbCache, StaysWithinItsBudgetWhileStoresGoOn) {
  const fixtures::TempDir temp;
  const auto dir = temp / "thumbs";
  constexpr std::int64_t kBudget = 64 * 1024;
  // Declared after temp, the sweeper is destroyed first, while the temporary folder's object still
  // exists.
  ThumbSweeper sweeper(dir, kBudget);
  const std::string thumbnail(1000, 'x');
  // 400 stores of 1000 bytes come to about six times the budget, so it cannot hold without
  // repeated sweeps.
  for (int i = 0; i < 400; ++i) {
    storeThumb(dir / (std::to_string(i) + ".jpg"), thumbnail, sweeper);
    // The sweep may still be running after the store returns. The deadline turns one that never
    // ends into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sweeper.sweeping() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(sweeper.sweeping());
    ASSERT_LE(folderBytes(dir), kBudget) << "after " << i + 1 << " stores";
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "399.jpg")) << "the newest stays";
}

TEST(FailedBuilds, AnyChangeToTheFileIsAnotherVersion) {
  struct stat info {};
  info.st_dev = 1;
  info.st_ino = 2;
  info.st_size = 3;
  info.st_mtim = {4, 5};
  const std::string first = fileVersion("/a/b.jpg", info);
  EXPECT_EQ(fileVersion("/a/b.jpg", info), first);
  // Each entry alters one field of a fresh copy, so a failure points at that field. The nanosecond
  // part matters by itself: a file rewritten within the same second must count as changed.
  const std::vector<void (*)(struct stat&)> changes = {
      [](struct stat& s) { s.st_dev = 9; }, [](struct stat& s) { s.st_ino = 9; },
      [](struct stat& s) { s.st_size = 9; }, [](struct stat& s) { s.st_mtim.tv_nsec = 9; }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    struct stat changed = info;
    changes[i](changed);
    EXPECT_NE(fileVersion("/a/b.jpg", changed), first) << "change " << i;
  }
  EXPECT_NE(fileVersion("/a/c.jpg", info), first);
}

TEST(FailedBuilds, ForgetsTheOldestPastItsCapacity) {
  FailedBuilds failed(2);
  failed.remember("a");
  failed.remember("b");
  failed.remember("a");  // already there: not counted twice
  EXPECT_TRUE(failed.contains("a"));
  // The repeated "a" did not become the newest entry: age runs from the first remember, so "a"
  // goes and "b" stays.
  failed.remember("c");
  EXPECT_FALSE(failed.contains("a"));
  EXPECT_TRUE(failed.contains("b"));
  EXPECT_TRUE(failed.contains("c"));
}

}  // namespace
}  // namespace corvia::server
