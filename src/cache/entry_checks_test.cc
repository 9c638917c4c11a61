#include "cache/entry_checks.h"

#include <archive_entry.h>
#include <gtest/gtest.h>

#include "testing/cache_entry.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

TEST(EntryChecksTest, ALinkStaysInsideUnlessAbsoluteOrClimbingOut) {
  struct Case {
    const char* path;
    const char* target;
    bool inside;
  } cases[] = {
      {"out", "src", true},
      {"out", ".", true},
      {"out/a/l", "../../src/x", true},
      {"out/l", "a/b/../../..", true},
      {"out/l", "./", true},
      {"out", "..", false},
      {"out", "/host/dir", false},
      {"out", "", false},
      {"out/l", "../..", false},
      {"out/l", "a/../../../x", false},
      {"out/l", "..//..", false},
      {"out/l", "./../../x", false},
      {"l", "../x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkStaysInside(c.path, c.target), c.inside) << c.path << " -> " << c.target;
  }
}

// Beside the other links of its tree, a link that climbs from where one of
// them leads is not known to stay inside.
TEST(EntryChecksTest, ALinkThatClimbsThroughAnotherLinkLeadsOut) {
  const std::set<std::string> links = {"out/up", "out/deep/l"};
  struct Case {
    const char* path;
    const char* target;
    bool inside;
  } cases[] = {
      {"out/l", "up/..", false},
      {"out/l", "up/x/../..", false},
      {"out/l", "./up/../x", false},
      {"out/deep/m", "l/..", false},
      {"out/l", "up", true},
      {"out/l", "up/x", true},
      {"out/l", "up/x/..", false},
      {"out/l", "a/b/../c", true},
      {"out/deep/m", "../up2/..", true},
      {"out/deep/m", "../up", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkStaysInside(c.path, c.target, &links), c.inside) << c.path << " -> " << c.target;
  }
}

// The member of `tar`, opened for its data, read 64 KiB at a time.
class OpenMember {
 public:
  explicit OpenMember(const std::string& tar) : tar_(tar), a_(archive_read_new()) {
    archive_read_support_format_tar(a_);
    archive_read_open(
        a_, this, nullptr,
        [](struct archive*, void* self, const void** buf) -> la_ssize_t {
          auto* m = static_cast<OpenMember*>(self);
          const size_t n = std::min<size_t>(64 << 10, m->tar_.size() - m->at_);
          *buf = m->tar_.data() + m->at_;
          m->at_ += n;
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    EXPECT_EQ(archive_read_next_header(a_, &entry_), ARCHIVE_OK);
  }
  ~OpenMember() { archive_read_free(a_); }
  struct archive* get() {
    return a_;
  }
  struct archive_entry* entry() {
    return entry_;
  }

 private:
  std::string tar_;
  size_t at_ = 0;
  struct archive* a_;
  struct archive_entry* entry_ = nullptr;
};

// Each block in order, stopping where the reader says, at a hole (unless
// holes are passed over), or once
// interrupted: inside a member, not only between members.
TEST(EntryChecksTest, AMembersDataStopsAtAHoleAWriteFailureOrAnInterruption) {
  const std::string data(8 << 20, 'd');
  struct Case {
    const char* name;
    std::string tar;
    int fail_at;       // the block whose write fails, or -1
    int interrupt_at;  // the block after which an interruption comes, or -1
    bool holes;        // passed over
    std::string want;  // "" for OK
    bool sparse;
    size_t got;
  } cases[] = {
      {"whole", TarOfMembers({{"f", AE_IFREG, 0644, data}}), -1, -1, false, "", false, data.size()},
      {"a hole", TarOfMembers({{"f", AE_IFREG, 0644, "head", "", 32 << 20}}), -1, -1, false,
       "a sparse file", true, 4},
      {"a hole at the start", TarOfMembers({{"f", AE_IFREG, 0644, "", "", 32 << 20}}), -1, -1,
       false, "a sparse file", true, 0},
      {"a hole passed over", TarOfMembers({{"f", AE_IFREG, 0644, "head", "", 32 << 20}}), -1, -1,
       true, "", false, 4},
      {"a write that fails", TarOfMembers({{"f", AE_IFREG, 0644, data}}), 0, -1, false, "full",
       false, 0},
      {"interrupted", TarOfMembers({{"f", AE_IFREG, 0644, data}}), -1, 0, false, "interrupted",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenMember member(c.tar);
    size_t got = 0;
    int block = 0;
    bool sparse = false;
    Status s = ReadMemberData(
        member.get(), archive_entry_size(member.entry()), c.holes,
        [&](const void*, size_t size, int64_t offset) {
          if (block == c.fail_at) return Status::Error("full");
          if (block++ == c.interrupt_at) RequestInterrupt();
          EXPECT_TRUE(c.holes || offset == static_cast<int64_t>(got));  // where the last ended
          got += size;
          return Status::OK();
        },
        &sparse);
    ClearInterrupt();
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(sparse, c.sparse);
    if (c.interrupt_at >= 0) {
      EXPECT_LT(got, data.size());  // stopped right after, inside the member
    } else {
      EXPECT_EQ(got, c.got);
    }
  }
}

}  // namespace
}  // namespace qbk
