// Thumbnail sizes, format sniffing, cache keys and the least-recently-used trim.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/server/thumb_build.hpp"
#include "launcher/server/thumb_cache.hpp"

namespace corvia::server {
namespace {

using namespace std::string_literals;

TEST(ThumbSize, ParsesTheSizeParameter) {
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

TEST(ThumbCache, KeyDigestsPathTimeSizeAndS) {
  const std::string key = thumbKey("/share/a.jpg", 1700000000123456789, 12345, 96);
  EXPECT_EQ(key, "ef4c806ad5bc39ff55ae8ea16630e8e21fe66469");
  EXPECT_NE(thumbKey("/share/b.jpg", 1700000000123456789, 12345, 96), key);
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
  const std::vector<Case> cases = {
      {"within budget", {{"a", 50, 1}, {"b", 50, 2}}, 100, {}, {}},
      {"oldest go first", {{"new", 60, 30}, {"old", 60, 10}, {"mid", 60, 20}}, 100, {}, {"old", "mid"}},
      {"stops once within", {{"c", 10, 3}, {"a", 100, 1}, {"b", 10, 2}}, 25, {}, {"a"}},
      {"failed removal does not count", {{"a", 60, 1}, {"b", 60, 2}, {"c", 60, 3}}, 100, {"a"}, {"b", "c"}},
      {"equal times keep listing order", {{"x", 60, 5}, {"y", 60, 5}}, 100, {}, {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> removed;
    trimToBudget(c.items, c.budget, [&](const std::string& path) {
      if (std::ranges::find(c.failing, path) != c.failing.end()) return false;
      removed.push_back(path);
      return true;
    });
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

}  // namespace
}  // namespace corvia::server
