#include "cache/cache_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cache/sha256.h"
#include "testing/cache_entry.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CacheStoreTest : public ::testing::Test {
 protected:
  std::string EntryPath(const std::string& key) {
    return store_dir_ + "/entries/" + key + ".entry";
  }

  ScopedTempDir dir_{"store"};
  const std::string store_dir_ = dir_.path() + "/store";
  const std::string work_ = dir_.path() + "/work";
  CacheStore store_{store_dir_, CacheStore::kDefaultLimitBytes};
};

// Entries are untrusted: one that is cut short, altered, or tries to write
// outside the outputs, through a link, or makes what a step never made, is
// refused whole and removed; nothing of it is written, and what the outputs
// held stays.
TEST_F(CacheStoreTest, ADamagedOrHostileEntryRestoresNothing) {
  const std::string good = EntryOf({{"dist", AE_IFDIR, 0755}, {"dist/a", AE_IFREG, 0644, "a"}});
  struct Case {
    const char* name;
    std::string entry;
    std::string why;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 700), "its content does not match its digest"},
      {"altered", good.substr(0, 200) + "X" + good.substr(201),
       "its content does not match its digest"},
      {"no header", "not an entry", "it has no header"},
      {"a climbing name", EntryOf({{"dist/../../escaped", AE_IFREG, 0644, "x"}}),
       "it names [dist/../../escaped], outside the outputs"},
      {"an absolute name", EntryOf({{"/tmp/escaped", AE_IFREG, 0644, "x"}}),
       "it names [/tmp/escaped], outside the outputs"},
      {"another place", EntryOf({{"src/evil", AE_IFREG, 0644, "x"}}),
       "it names [src/evil], outside the outputs"},
      {"a device", EntryOf({{"dist/dev", AE_IFCHR, 0644, ""}}),
       "[dist/dev] is neither a file, a folder nor a symbolic link"},
      {"a hard link", EntryOf({{"dist/h", AE_IFREG, 0644, "", "/etc/passwd"}}),
       "[dist/h] is neither a file, a folder nor a symbolic link"},
      {"the output a link out", EntryOf({{"dist", AE_IFLNK, 0777, "/tmp/host"}}),
       "[dist] is a symbolic link to [/tmp/host], outside the working directory"},
      {"a link climbing out",
       EntryOf({{"dist", AE_IFDIR, 0755},
                {"dist/a", AE_IFREG, 0644, "a"},
                {"dist/l", AE_IFLNK, 0777, "../../x"}}),
       "[dist/l] is a symbolic link to [../../x], outside the working directory"},
      {"a link climbing out past a folder",
       EntryOf({{"dist/l", AE_IFLNK, 0777, "a/.//../../../x"}}),
       "[dist/l] is a symbolic link to [a/.//../../../x], outside the working directory"},
      {"the output a link to its parent", EntryOf({{"dist", AE_IFLNK, 0777, ".."}}),
       "[dist] is a symbolic link to [..], outside the working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(work_ + "/dist/kept", "kept");
    Write(EntryPath("k"), c.entry);
    bool found = false;
    Status s = store_.Restore("k", work_, {"dist"}, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(s.message(), "the cache entry [k] is damaged: " + c.why);
    EXPECT_FALSE(fs::exists(EntryPath("k")));
    EXPECT_EQ(Read(work_ + "/dist/kept"), "kept");
    EXPECT_FALSE(fs::exists(work_ + "/dist/a"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/escaped"));
    EXPECT_FALSE(fs::exists(work_ + "/src/evil"));
    EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
  }
}

// A link the entry makes is never followed by what comes after it.
TEST_F(CacheStoreTest, ARestoreNeverWritesThroughALink) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  Write(EntryPath("k"), EntryOf({{"dist", AE_IFDIR, 0755},
                                 {"dist/l", AE_IFLNK, 0777, outside},
                                 {"dist/l/x", AE_IFREG, 0644, "through"}}));
  bool found = false;
  Status s = store_.Restore("k", work_, {"dist"}, &found);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::exists(work_ + "/dist"));
}

// A sparse file counts at its full size against the store's limit: one the
// limit holds is restored as it was recorded, holes and all; one past it
// is refused like a damaged entry, before a byte of it is written.
TEST_F(CacheStoreTest, ASparseFileCountsAtItsFullSize) {
  CacheStore small(store_dir_, 8 << 20);
  Write(work_ + "/dist/img", "");
  {
    std::ofstream img(work_ + "/dist/img", std::ios::binary);
    img << "head";
    img.seekp((4 << 20) - 4);
    img << "tail";
  }
  ASSERT_TRUE(small.Record(work_, {"dist"}, "k", "").ok());
  const std::string copy = dir_.path() + "/copy";
  fs::create_directories(copy);
  bool found = false;
  Status s = small.Restore("k", copy, {"dist"}, &found);
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string made = Read(work_ + "/dist/img"), restored = Read(copy + "/dist/img");
  EXPECT_EQ(restored.size(), made.size());
  EXPECT_TRUE(restored == made) << "differs from byte "
                                << std::mismatch(made.begin(), made.end(), restored.begin()).first -
                                       made.begin();
  struct stat st;
  ASSERT_EQ(stat((copy + "/dist/img").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // its holes restored as holes

  struct Case {
    const char* name;
    std::vector<Member> members;
  } cases[] = {
      {"one past the limit", {{"dist/img", AE_IFREG, 0644, "head", "", int64_t{16} << 20}}},
      {"two that are, together",
       {{"dist/a", AE_IFREG, 0644, "a", "", int64_t{5} << 20},
        {"dist/b", AE_IFREG, 0644, "b", "", int64_t{5} << 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copy);
    fs::create_directories(copy);
    Write(EntryPath("big"), EntryOf(c.members));
    s = small.Restore("big", copy, {"dist"}, &found);
    EXPECT_EQ(s.message(), "the cache entry [big] is damaged: [" + c.members.back().path +
                               "] would take more than the cache may hold (8388608 bytes)");
    EXPECT_FALSE(fs::exists(copy + "/dist"));
    EXPECT_FALSE(fs::exists(EntryPath("big")));
  }
}

// Links that stay in the working directory are restored as they were
// recorded, and never written through.
TEST_F(CacheStoreTest, LinksWithinTheWorkingDirectoryAreRestored) {
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"dist/l", "../src"}, {"dist/a/l", "../../src/x"}, {"dist/l", "a/b/../c"}, {"dist", "."},
      {"dist/l", "./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    fs::remove_all(work_);
    fs::create_directories(work_ + "/src");
    Write(EntryPath("k"), EntryOf({{c.link, AE_IFLNK, 0777, c.target}}));
    bool found = false;
    Status s = store_.Restore("k", work_, {"dist"}, &found);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(fs::read_symlink(work_ + "/" + c.link), c.target);
  }
  fs::remove_all(work_);
  fs::create_directories(work_ + "/src");
  Write(EntryPath("k"), EntryOf({{"dist", AE_IFDIR, 0755},
                                 {"dist/l", AE_IFLNK, 0777, "../src"},
                                 {"dist/l/x", AE_IFREG, 0644, "through"}}));
  bool found = false;
  (void)store_.Restore("k", work_, {"dist"}, &found);  // replaced or refused, never followed
  EXPECT_FALSE(fs::exists(work_ + "/src/x"));
}

// An output below a folder that has become a link elsewhere is not
// restored through it.
TEST_F(CacheStoreTest, ARestoreNeverGoesThroughALinkedFolderAboveAnOutput) {
  Write(work_ + "/out/lib/a", "a");
  ASSERT_TRUE(store_.Record(work_, {"out/lib"}, "k", "").ok());
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  fs::remove_all(work_ + "/out");
  fs::create_directory_symlink(outside, work_ + "/out");
  bool found = false;
  EXPECT_EQ(store_.Restore("k", work_, {"out/lib"}, &found).message(),
            "cannot restore [out/lib]: [out] is a symbolic link");
  EXPECT_FALSE(fs::exists(outside + "/lib"));
}

TEST_F(CacheStoreTest, MissingEntriesAndOutputsThatWereNotThere) {
  bool found = true;
  EXPECT_TRUE(store_.Restore("none", work_, {"dist"}, &found).ok());
  EXPECT_FALSE(found);
  // Recorded while absent, restored as absent.
  fs::create_directories(work_);
  ASSERT_TRUE(store_.Record(work_, {"gone"}, "k", "").ok());
  Write(work_ + "/gone", "made since");
  ASSERT_TRUE(store_.Restore("k", work_, {"gone"}, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(work_ + "/gone"));
}

// Forty processes recording and restoring the same keys at once: every
// restore that finds an entry gets a whole one.
TEST_F(CacheStoreTest, FortyProcessesShareOneStore) {
  std::vector<pid_t> children;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string work = work_ + std::to_string(i);
      const std::string key = "k" + std::to_string(i % 4);
      std::string content(100000 + i % 4, static_cast<char>('a' + i % 4));
      Write(work + "/dist/f", content);
      CacheStore store(store_dir_, CacheStore::kDefaultLimitBytes);
      int bad = 0;
      for (int round = 0; round < 5; ++round) {
        if (!store.Record(work, {"dist"}, key, "").ok()) ++bad;
        bool found = false;
        if (!store.Restore(key, work, {"dist"}, &found).ok() || !found) ++bad;
        if (Read(work + "/dist/f") != content) ++bad;
      }
      _exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto& e : fs::directory_iterator(store_dir_ + "/entries")) {
    EXPECT_EQ(e.path().extension(), ".entry") << e.path();  // no half-written file left
  }
}

// The oldest used entries go first once the store is over its limit.
TEST_F(CacheStoreTest, TheStoreStaysWithinItsLimit) {
  CacheStore small(store_dir_, 250000);
  for (const char* key : {"a", "b", "c"}) {
    Write(work_ + "/dist/f", std::string(100000, key[0]));
    ASSERT_TRUE(small.Record(work_, {"dist"}, key, "").ok());
    bool found = false;
    if (key[0] == 'b') {
      ASSERT_TRUE(small.Restore("a", work_, {"dist"}, &found).ok());
    }
  }
  EXPECT_TRUE(fs::exists(EntryPath("a")));  // used after b was made
  EXPECT_FALSE(fs::exists(EntryPath("b")));
  EXPECT_TRUE(fs::exists(EntryPath("c")));
}

}  // namespace
}  // namespace qbk
