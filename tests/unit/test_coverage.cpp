// Coverage records: merging of written ranges in any order, and when a record is complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/server/uploads/coverage.hpp"

namespace corvia::server {

// GoogleTest finds this overload by argument-dependent lookup, which would not see it inside the
// unnamed namespace below. A failed comparison then shows half-open ranges such as [0,10).
void PrintTo(const Span& span, std::ostream* out) { *out << "[" << span.lo << "," << span.hi << ")"; }

namespace {

const std::string kTemp = "/share/.corvia-upl-x";

// A fresh record with the writes applied in their order.
void write(CoverageTable& table, const std::vector<Span>& writes) {
  // Starting the record first matters for cases without writes: the record is then known and
  // empty, while a path the table has not seen is unknown.
  table.covInit(kTemp);
  for (const auto& span : writes) table.covAdd(kTemp, span.lo, span.hi);
}

TEST(Coverage, MergesOverlappingAndTouchingRanges) {
  struct Case {
    const char* what;
    std::vector<Span> writes;
    std::vector<Span> record;
  };
  // In "swallows several", [5,45) overlaps the first three spans, so the result runs from the
  // lowest start, 0, to the highest end, 50, and [60,70) stays apart. In "one byte apart", byte 10
  // is unwritten, so [0,10) and [11,20) must not merge.
  const std::vector<Case> cases = {
      {"in order, touching", {{0, 10}, {10, 20}, {20, 30}}, {{0, 30}}},
      {"a late write fills the gap", {{0, 10}, {20, 30}, {10, 20}}, {{0, 30}}},
      {"reverse order", {{20, 30}, {10, 20}, {0, 10}}, {{0, 30}}},
      {"a gap stays", {{0, 100}, {200, 300}}, {{0, 100}, {200, 300}}},
      {"one byte apart stays apart", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
      {"overlap", {{0, 150}, {100, 300}}, {{0, 300}}},
      {"retry of the same range", {{0, 100}, {0, 100}}, {{0, 100}}},
      {"inside an earlier range", {{0, 300}, {100, 200}}, {{0, 300}}},
      {"swallows several", {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 45}}, {{0, 50}, {60, 70}}},
      {"before every span", {{50, 60}, {0, 10}}, {{0, 10}, {50, 60}}},
      {"grows the left neighbour", {{0, 10}, {40, 50}, {8, 20}}, {{0, 20}, {40, 50}}},
      {"grows the right neighbour", {{0, 10}, {40, 50}, {30, 40}}, {{0, 10}, {30, 50}}},
      {"empty and reversed ranges change nothing", {{5, 5}, {9, 3}}, {}},
  };
  for (const auto& c : cases) {
    CoverageTable table;
    write(table, c.writes);
    EXPECT_EQ(table.record(kTemp), c.record) << c.what;
  }
}

TEST(Coverage, CompleteOnlyForExactlyZeroToTotal) {
  struct Case {
    std::vector<Span> writes;
    std::int64_t total;
    bool complete;
  };
  // The single span must match the total at both ends: [0,300) fails for 400 because bytes are
  // missing and for 200 because it runs past the end. An empty record is complete only for a total
  // of 0.
  const std::vector<Case> cases = {
      {{}, 0, true},
      {{}, 1, false},
      {{{0, 300}}, 300, true},
      {{{0, 300}}, 200, false},
      {{{0, 300}}, 400, false},
      {{{0, 100}, {200, 300}}, 300, false},
      {{{100, 300}}, 300, false},
      {{{0, 100}, {200, 300}, {100, 200}}, 300, true},
      {{{0, 10}}, 0, false},
  };
  for (const auto& c : cases) {
    CoverageTable table;
    write(table, c.writes);
    EXPECT_EQ(table.covComplete(kTemp, c.total), c.complete)
        << testing::PrintToString(c.writes) << " total " << c.total;
  }
}

TEST(Coverage, RecordLifecycle) {
  CoverageTable table;
  EXPECT_FALSE(table.covKnown(kTemp));
  // A missing record is not complete even for a total of 0, unlike the started but empty record in
  // the table above.
  EXPECT_FALSE(table.covComplete(kTemp, 0));

  // Adding to an unknown path creates its record, so covInit is not a precondition.
  table.covAdd(kTemp, 0, 10);
  EXPECT_TRUE(table.covKnown(kTemp));
  EXPECT_TRUE(table.covComplete(kTemp, 10));

  // On an existing record covInit discards the spans but keeps the path known.
  table.covInit(kTemp);
  EXPECT_TRUE(table.covKnown(kTemp));
  EXPECT_EQ(table.record(kTemp), std::vector<Span>{});

  // The second path shows that covDrop removes one record and leaves the others.
  table.covAdd("/share/.corvia-upl-other", 0, 5);
  table.covDrop(kTemp);
  EXPECT_FALSE(table.covKnown(kTemp));
  EXPECT_TRUE(table.covKnown("/share/.corvia-upl-other"));
}

TEST(Coverage, ParallelWritesInAnyOrderEndAsOneSpan) {
  constexpr int kThreads = 6;
  constexpr std::int64_t kChunks = 3000;
  constexpr std::int64_t kChunk = 49152;
  std::vector<std::int64_t> order(kChunks);
  for (std::int64_t i = 0; i < kChunks; ++i) order[static_cast<std::size_t>(i)] = i;
  // The fixed seed makes the shuffle repeatable with the same standard library; only the thread
  // timing varies between runs.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  CoverageTable table;
  table.covInit(kTemp);
  {
    // The jthread destructors join at the end of this scope, so every write is done before the
    // record is checked.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        // Worker t takes positions t, t+6, t+12 and so on, so each chunk is written by exactly one
        // thread, 500 per thread. The order vector is only read here, which leaves the table as
        // the shared state under test.
        for (std::size_t i = static_cast<std::size_t>(t); i < order.size(); i += kThreads) {
          table.covAdd(kTemp, order[i] * kChunk, (order[i] + 1) * kChunk);
        }
      });
    }
  }
  EXPECT_TRUE(table.covComplete(kTemp, kChunks * kChunk));
}

}  // namespace
}  // namespace corvia::server
