#include "cache/cache_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cache/sha256.h"
#include "testing/cache_entry.h"
#include "testing/fake_env.h"
#include "testing/in_child.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"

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
      {"a sparse map without end", EntryOfTar(OldGnuSparseTar("dist/s", 8192)),
       "a member's header takes more than 2097152 bytes"},
      {"a link climbing out through another link",
       EntryOf({{"dist", AE_IFDIR, 0755},
                {"dist/up", AE_IFLNK, 0777, ".."},
                {"dist/out", AE_IFLNK, 0777, "up/.."}}),
       "[dist/out] is a symbolic link to [up/..], outside the working directory"},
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

// Runs `body` in `n` processes at once, the i-th given i: each returns how
// many of its checks failed, and none may.
void ExpectEachProcessSucceeds(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body(i) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Forty processes recording and restoring the same keys at once: every
// restore that finds an entry gets a whole one.
TEST_F(CacheStoreTest, FortyProcessesShareOneStore) {
  ExpectEachProcessSucceeds(40, [&](int i) {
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
    return bad;
  });
  for (const auto& e : fs::directory_iterator(store_dir_ + "/entries")) {
    EXPECT_EQ(e.path().extension(), ".entry") << e.path();  // no half-written file left
  }
}

// Processes restoring one entry into one folder at once, where the outputs
// keep going: each restore succeeds, also when another swapped the same
// output in between its look and its own swap.
TEST_F(CacheStoreTest, RestoresIntoOneFolderAtOnceWhileTheOutputsGo) {
  Write(work_ + "/dist/d/f", "f");
  ASSERT_TRUE(store_.Record(work_, {"dist"}, "k", "").ok());
  ExpectEachProcessSucceeds(8, [&](int) {
    CacheStore store(store_dir_, CacheStore::kDefaultLimitBytes);
    int bad = 0;
    for (int round = 0; round < 50; ++round) {
      std::error_code ec;
      fs::remove_all(work_ + "/dist", ec);  // another may be swapping it meanwhile
      bool found = false;
      Status s = store.Restore("k", work_, {"dist"}, &found);
      if (!s.ok() || !found) {
        fprintf(stderr, "%s\n", s.message().c_str());
        ++bad;
      }
    }
    return bad;
  });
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

// The names of the files below `dir`, relative to it, in order.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Interrupted, a record keeps nothing, a restore changes nothing and an
// install installs nothing; none of them takes the entry for damaged.
TEST_F(CacheStoreTest, AnInterruptionLeavesTheStoreAsItWas) {
  Write(work_ + "/dist/f", std::string(1 << 20, 'f'));
  ASSERT_TRUE(store_.Record(work_, {"dist"}, "kept", "").ok());
  const std::string entry = Read(EntryPath("kept"));
  Write(work_ + "/dist/f", "changed");
  struct Case {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"a record", [&] { return store_.Record(work_, {"dist"}, "new", ""); }},
      {"a restore",
       [&] {
         bool found = false;
         return store_.Restore("kept", work_, {"dist"}, &found);
       }},
      {"an install",
       [&] {
         const std::string path = store_.NewEntryPath("new");
         Write(path, entry);
         return store_.Install("new", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestInterrupt();
    Status s = c.call();
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
    EXPECT_EQ(FilesBelow(store_dir_ + "/entries"), std::vector<std::string>{"kept.entry"});
    EXPECT_EQ(Read(EntryPath("kept")), entry);
    EXPECT_EQ(Read(work_ + "/dist/f"), "changed");
  }
}

// A record that cannot be written says why in the system's words.
TEST_F(CacheStoreTest, ARecordThatCannotBeWrittenSaysWhy) {
  const std::string small = dir_.path() + "/small";
  fs::create_directories(small);
  Write(work_ + "/dist/f", std::string(2 << 20, 'f'));
  struct Case {
    const char* name;
    std::function<std::string()> limit;  // in a process of its own; "" or what failed
    const char* why;
  } cases[] = {
      {"a full file system",
       [&]() -> std::string {
         // A file system of its own, of 256 KiB, seen by this process only.
         if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
           return std::string("no file system of its own: ") + strerror(errno);
         }
         return "";
       },
       "no space left on device"},
      {"a limit on the size of files",
       [&]() -> std::string {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit limit = {256 << 10, 256 << 10};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return strerror(errno);
         return "";
       },
       "file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = SaidInChild([&] {
      std::string said = c.limit();
      if (said.empty()) {
        CacheStore store(small + "/store", CacheStore::kDefaultLimitBytes);
        said = store.Record(work_, {"dist"}, "k", "").message();
        said += "\n" + fs::path(small + "/store/entries").string() + ":";
        for (const std::string& f : FilesBelow(small + "/store/entries")) said += " " + f;
      }
      return said;
    });
    const std::string tmp = small + "/store/entries/k.entry.tmp-";
    const std::string end = std::string("]: ") + c.why + "\n";
    ASSERT_EQ(said.rfind("cannot write [" + tmp, 0), 0u) << said;
    const size_t at = said.find(end);
    ASSERT_NE(at, std::string::npos) << said;
    // Nothing half-written stays.
    EXPECT_EQ(said.substr(at + end.size()), small + "/store/entries:") << said;
  }
}

// What writers that were killed left goes once their process is gone, or
// after a day; what a live one writes stays, and so does what one holds
// locked (a writer of another PID namespace, or one writing for a day).
TEST_F(CacheStoreTest, WhatKilledWritersLeftIsRemoved) {
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead), here = std::to_string(getpid());
  struct Case {
    std::string path;
    bool old;
    bool stays;
    bool locked = false;
  } cases[] = {
      {"entries/k.entry.tmp-" + gone + "-0123456789", false, false},
      {"entries/k.entry.tmp-" + gone + "-0123456787", false, true, true},
      {"listings/s.inputs.tmp-" + gone + "-0123456789", false, false},
      {"state/s.json.tmp-" + gone + "-0123456789", false, false},
      {"images/k.tmp-" + gone + "-0123456789", false, false},
      {"listings/s.outputs.tmp-" + here + "-0123456789", false, true},
      {"listings/s.outputs.tmp-" + here + "-9876543210", true, false},
      {"listings/s.outputs.tmp-" + here + "-9876543219", true, true, true},
      {"entries/k.entry.tmp-0123456789", false, true},  // no process named
      {"entries/k.entry.tmp-0123456788", true, false},
      {"entries/k.entry", true, true},
      {"listings/s.inputs", false, true},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    Write(store_dir_ + "/" + c.path, "x");
    if (c.old) {
      fs::last_write_time(store_dir_ + "/" + c.path,
                          fs::file_time_type::clock::now() - std::chrono::hours(25));
    }
    if (c.locked) {
      held.push_back(open((store_dir_ + "/" + c.path).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
    }
  }
  store_.RemoveLeftovers();
  for (int fd : held) close(fd);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(store_dir_ + "/" + c.path), c.stays) << c.path;
  }
}

// A leftover's age is told by the store's clock: a file just written is a
// day old to a store whose clock runs a day ahead.
TEST_F(CacheStoreTest, TheAgeOfALeftoverIsTheEnvsTime) {
  const std::string path = store_dir_ + "/entries/k.entry.tmp-0123456789";  // no process named
  Write(path, "x");
  FakeEnv later;
  later.wall_seconds = RealEnv()->WallSeconds() + 25 * 3600;
  store_.RemoveLeftovers();
  EXPECT_TRUE(fs::exists(path));
  CacheStore(store_dir_, CacheStore::kDefaultLimitBytes, &later).RemoveLeftovers();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qbk
