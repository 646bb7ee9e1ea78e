// Which points and lines of a file go to the service, and how far the watermarks move: the
// pure selection behind the logpoints, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include "fielddata/sbuild.h"

namespace zarvo {
namespace {

TEST(LogpointSelection, WhatIsSentAndHowFarTheWatermarkMoves) {
  struct Case {
    std::string about;
    std::vector<std::int64_t> file;    // IDs in file order
    std::int64_t watermark;            // as stored
    std::set<std::int64_t> confirmed;  // above the watermark, before the call
    std::vector<std::int64_t> send;
    std::set<std::int64_t> after;      // confirmed once the call is over
    std::int64_t moved_to;
  };
  const std::vector<Case> cases = {
      {"all new, all through", {5, 6, 7}, 0, {}, {5, 6, 7}, {5, 6, 7}, 7},
      {"a failed one holds the watermark below it", {5, 6, 7}, 0, {}, {5, 6, 7}, {5, 7}, 5},
      {"only the failed one goes next time", {5, 6, 7}, 5, {7}, {6}, {6, 7}, 7},
      {"out of order", {5, 6, 7, 9, 8}, 0, {}, {5, 6, 7, 9, 8}, {5, 6, 7, 8, 9}, 9},
      {"out of order, the last fails", {5, 6, 7, 9, 8}, 0, {}, {5, 6, 7, 9, 8}, {5, 6, 7, 9}, 7},
      {"lower than the watermark is done", {3, 8}, 5, {}, {8}, {8}, 8},
      {"a duplicate ID is sent once", {4, 4, 5}, 0, {}, {4, 5}, {4, 5}, 5},
      {"nothing new", {1, 2}, 2, {}, {}, {}, 2},
      {"IDs beyond the file's own are not waited for", {1, 2}, 0, {40}, {1, 2}, {1, 2, 40}, 2},
      {"an empty file", {}, 3, {}, {}, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    EXPECT_EQ(logpoints_to_send(c.file, c.watermark, c.confirmed), c.send);
    EXPECT_EQ(advanced_watermark(c.file, c.watermark, c.after), c.moved_to);
  }
}

TEST(LogpointSelection, ConfirmedIdsCoveredByTheWatermarksAreDropped) {
  ConfirmedAbove c;
  c.points = {3, 7, 9};
  c.lines = {2, 6};
  c.line_vertices = {{1, {0}}, {5, {1, 2}}, {6, {0}}, {8, {}}};
  ConfirmedAbove want;
  want.points = {9};
  want.lines = {6};
  want.line_vertices = {{5, {1, 2}}};
  EXPECT_EQ(confirmed_above(c, 7, 2), want);
}

}  // namespace
}  // namespace zarvo
