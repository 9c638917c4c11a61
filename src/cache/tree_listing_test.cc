#include "cache/tree_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;

// Known files are taken as they were only while nothing about them moved:
// a change of the same size behind a restored modification time is still
// seen (its change time moved), and so is one made in the second before
// they were read.
TEST(FileStatsTest, AKnownFileIsReadAgainWhenAnythingMoved) {
  ScopedTempDir dir("listing");
  const std::string file = dir.path() + "/a";
  std::ofstream(file) << "one";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);

  FileStats stats;
  std::vector<ListedEntry> first, again;
  ASSERT_TRUE(ListTree(dir.path(), {}, {}, &first, &stats).ok());
  // Kept and read back, as the store keeps it between runs.
  stats = FileStats::Decode(stats.Encode());
  ASSERT_TRUE(ListTree(dir.path(), {}, {}, &again, &stats).ok());
  EXPECT_EQ(again, first);

  std::ofstream(file) << "two";  // the same size
  fs::last_write_time(file, old);
  ASSERT_TRUE(ListTree(dir.path(), {}, {}, &again, &stats).ok());
  EXPECT_NE(again, first);
  EXPECT_EQ(FirstChange(first, again, "input"), "the input [a] changed");

  // Just written: never taken from what is known, however it looks.
  std::ofstream(dir.path() + "/b") << "fresh";
  std::vector<ListedEntry> with_b;
  ASSERT_TRUE(ListTree(dir.path(), {}, {}, &with_b, &stats).ok());
  std::ofstream(dir.path() + "/b") << "FRESH";
  ASSERT_TRUE(ListTree(dir.path(), {}, {}, &again, &stats).ok());
  EXPECT_EQ(FirstChange(with_b, again, "input"), "the input [b] changed");
  EXPECT_EQ(FileStats::Decode("not json").Encode(), "[]");
}

}  // namespace
}  // namespace qbk
