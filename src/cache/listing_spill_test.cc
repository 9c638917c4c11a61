#include "cache/listing_spill.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qbk {
namespace {

// An entry of its own for `i`, of about `size` bytes once kept.
WaitingEntry Entry(int i, size_t size) {
  WaitingEntry e;
  e.entry.path = "f" + std::to_string(i);
  e.entry.state = "f 644 " + std::string(size, static_cast<char>('a' + i % 26));
  e.entry.ino = static_cast<uint64_t>(i);
  e.known = i % 2 == 0;
  if (i % 3 == 0) e.changes.emplace_back(kIsNew, "n" + std::to_string(i));
  return e;
}

// Kept a while and taken, then kept again, fewer or more: each entry taken
// is the one kept in its turn, never one kept before the spill was last
// emptied, whose bytes its file still holds further on.
TEST(EntrySpillTest, EntriesComeBackAsKeptAfterEachEmptying) {
  ScopedTempDir dir("spill");
  struct Round {
    int entries;
    size_t size;  // of each
  };
  const struct {
    const char* name;
    std::vector<Round> rounds;
  } cases[] = {
      {"fewer after many", {{400, 200}, {90, 200}, {3, 200}}},
      {"a few bytes past a chunk", {{300, 120}, {1, 16 << 10}, {1, 100}}},
      {"more after fewer", {{5, 100}, {500, 300}, {2, 50}}},
  };
  const char* tmp = getenv("TMPDIR");
  const std::string tmp_was = tmp != nullptr ? tmp : "";
  for (const auto& c : cases) {
    for (const std::string& folder : {dir.path(), dir.path() + "/not-there"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + folder);
      setenv("TMPDIR", folder.c_str(), 1);
      EntrySpill spill;
      int next = 0;
      for (const Round& r : c.rounds) {
        const int first = next;
        for (int i = 0; i < r.entries; ++i) spill.Put(Entry(next++, r.size));
        for (int i = first; i < next; ++i) {
          ASSERT_FALSE(spill.empty());
          WaitingEntry got;
          Status s = spill.Take(&got);
          ASSERT_TRUE(s.ok()) << s.message();
          const WaitingEntry want = Entry(i, r.size);
          EXPECT_EQ(got.entry.path, want.entry.path);
          EXPECT_EQ(got.entry.state, want.entry.state);
          EXPECT_EQ(got.entry.ino, want.entry.ino);
          EXPECT_EQ(got.known, want.known);
          EXPECT_EQ(got.changes, want.changes);
        }
        EXPECT_TRUE(spill.empty());
      }
    }
  }
  if (tmp != nullptr) {
    setenv("TMPDIR", tmp_was.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace qbk
