#include "cache/tree_listing.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "cache/sha256.h"
#include "testing/fake_env.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;

void PutFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

void AgeFile(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::vector<std::string> Paths(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> paths;
  for (const ListedEntry& e : entries) paths.push_back(e.path);
  return paths;
}

// Lists `root`, knowing what the listing at `known` kept (when not empty),
// and keeps the listing at `keep` (when not empty), by the clock of `env`.
ListingPass ListDir(const std::string& root, const std::string& known = "",
                    const std::string& keep = "", std::vector<ListedEntry>* entries = nullptr,
                    const Env* env = RealEnv()) {
  ListingReader last(known);
  std::unique_ptr<ListingWriter> next;
  if (!keep.empty()) next = std::make_unique<ListingWriter>(keep);
  ListingPass pass;
  pass.last = known.empty() ? nullptr : &last;
  pass.next = next.get();
  pass.entries = entries;
  pass.env = env;
  Status listed = ListTree(root, {}, {}, &pass);
  EXPECT_TRUE(listed.ok()) << listed.message();
  if (next != nullptr) {
    EXPECT_TRUE(next->Commit().ok());
  }
  return pass;
}

// Entries come in the byte order of their whole paths, whatever order the
// folders give them in: a folder's content after the names that sort
// between its own and its name with "/".
TEST(TreeListingTest, EntriesComeInPathOrder) {
  ScopedTempDir dir("listing");
  for (const char* f : {"a/x", "a-c", "a.txt", "b/c/d", "b0", "Z"})
    PutFile(dir.path() + "/" + f, f);
  ASSERT_EQ(symlink("/nowhere", (dir.path() + "/l").c_str()), 0);
  std::vector<ListedEntry> entries;
  const ListingPass pass = ListDir(dir.path(), "", "", &entries);
  const std::vector<std::string> want = {"Z", "a",   "a-c",   "a.txt", "a/x",
                                         "b", "b/c", "b/c/d", "b0",    "l"};
  EXPECT_EQ(Paths(entries), want);
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, want);
  EXPECT_EQ(entries[0].state, "f 644 " + Sha256Hex("Z"));
  EXPECT_EQ(entries[1].state, "d 755");
  EXPECT_EQ(entries[9].state, "l /nowhere");
  EXPECT_TRUE(pass.read_files);
}

// Left out: a path of `excluded` (literally, brackets and all) and what is
// below it; an entry a pattern of `exclude_patterns` matches and what is
// below it, "*" staying within a folder.
TEST(TreeListingTest, ExcludedPathsAndPatterns) {
  ScopedTempDir dir("listing");
  for (const char* f : {"a.log", "b/c.log", "b/d", "build/x/y", "out[1]/z", "out1", "src/k"})
    PutFile(dir.path() + "/" + f, f);
  struct Case {
    std::vector<std::string> excluded;
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  } cases[] = {
      {{},
       {},
       {"a.log", "b", "b/c.log", "b/d", "build", "build/x", "build/x/y", "out1", "out[1]",
        "out[1]/z", "src", "src/k"}},
      {{"out[1]"}, {"*.log", "build"}, {"b", "b/c.log", "b/d", "out1", "src", "src/k"}},
      {{},
       {"b/*.log", "build/x", "src"},
       {"a.log", "b", "b/d", "build", "out1", "out[1]", "out[1]/z"}},
      {{}, {"*"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ListedEntry> entries;
    ListingPass pass;
    pass.entries = &entries;
    pass.exclude_patterns = &c.patterns;
    ASSERT_TRUE(ListTree(dir.path(), {}, c.excluded, &pass).ok());
    EXPECT_EQ(Paths(entries), c.want) << ::testing::PrintToString(c.patterns);
  }
}

// The first difference from the kept listing, in path order.
TEST(TreeListingTest, FirstChangeIsTheFirstInPathOrder) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string want;
  } cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"content", [](const std::string& d) { PutFile(d + "/m/b", "other"); },
       "the input [m/b] changed"},
      {"mode", [](const std::string& d) { chmod((d + "/z").c_str(), 0600); },
       "the input [z] changed"},
      {"new", [](const std::string& d) { PutFile(d + "/m/a0", "new"); }, "the input [m/a0] is new"},
      {"removed before a new one",
       [](const std::string& d) {
         fs::remove(d + "/m/b");
         PutFile(d + "/z0", "new");
       },
       "the input [m/b] was removed"},
      {"removed last", [](const std::string& d) { fs::remove(d + "/z"); },
       "the input [z] was removed"},
      {"renamed", [](const std::string& d) { fs::rename(d + "/m/b", d + "/m/c"); },
       "the input [m/b] was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir("listing");
    PutFile(dir.path() + "/m/b", "b");
    PutFile(dir.path() + "/z", "z");
    const std::string kept =
        dir.path() + "/../" + fs::path(dir.path()).filename().string() + ".kept";
    const ListingPass first = ListDir(dir.path(), "", kept);
    c.change(dir.path());
    const ListingPass again = ListDir(dir.path(), kept);
    EXPECT_EQ(again.first_change, c.want);
    EXPECT_EQ(again.digest == first.digest, c.want.empty());
    fs::remove(kept);
  }
}

// A file is taken as the kept listing says only while its status is as
// it was when read: a change of the same size behind a restored
// modification time is still seen (its change time moved), and so is one
// made in the second before it was read.
TEST(TreeListingTest, AKnownFileIsReadAgainWhenAnythingMoved) {
  ScopedTempDir dir("listing");
  ScopedTempDir store("listing-store");
  const std::string file = dir.path() + "/a", kept = store.path() + "/kept";
  PutFile(file, "one");
  AgeFile(file);
  const ListingPass first = ListDir(dir.path(), "", kept);
  EXPECT_TRUE(first.read_files);
  const ListingPass again = ListDir(dir.path(), kept, kept);
  EXPECT_FALSE(again.read_files);
  EXPECT_EQ(again.digest, first.digest);

  PutFile(file, "two");  // the same size, the same time
  AgeFile(file);
  const ListingPass changed = ListDir(dir.path(), kept, kept);
  EXPECT_TRUE(changed.read_files);
  EXPECT_EQ(changed.first_change, "the input [a] changed");

  PutFile(dir.path() + "/b", "fresh");  // just written: read every time
  ListDir(dir.path(), kept, kept);
  EXPECT_TRUE(ListDir(dir.path(), kept, kept).read_files);
}

// Whether a file was changed too close to its reading is judged by the
// walk's clock: a file an hour old, read when that clock says it was just
// written, is read again. So is each of a folder's many small files, read
// on several threads ahead of its turn.
TEST(TreeListingTest, WhenAFileWasReadIsTheEnvsTime) {
  struct Case {
    const char* name;
    int files;
  } cases[] = {{"a file alone", 1}, {"a folder's small files, read ahead", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir("listing");
    ScopedTempDir store("listing-store");
    const std::string kept = store.path() + "/kept";
    for (int i = 0; i < c.files; ++i) {
      const std::string file = StringPrintf("%s/d/f%02d", dir.path().c_str(), i);
      PutFile(file, "one");
      AgeFile(file);
    }
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/d/f00").c_str(), &st), 0);
    FakeEnv at_its_change;
    at_its_change.wall_seconds = st.st_mtim.tv_sec;
    // Lists as the walk of a first run, on several threads, keeping what
    // it read; reads again with what was kept: whether a file was read.
    auto list = [&](const Env* env, bool known) {
      ListingReader last(kept);
      ListingWriter next(kept);
      ListingPass pass;
      pass.last = known ? &last : nullptr;
      pass.next = &next;
      pass.env = env;
      pass.readers = 4;
      EXPECT_TRUE(ListTree(dir.path(), {}, {}, &pass).ok());
      EXPECT_TRUE(next.Commit().ok());
      return pass.read_files;
    };
    list(&at_its_change, false);
    EXPECT_TRUE(list(RealEnv(), true));
    EXPECT_FALSE(list(RealEnv(), true));
  }
}

// What the kept listing says of a known file is what the listing takes,
// unread: proven with a listing that says something else of it.
TEST(TreeListingTest, AKnownFileIsNotReadAgain) {
  ScopedTempDir dir("listing");
  ScopedTempDir store("listing-store");
  PutFile(dir.path() + "/a", "one");
  AgeFile(dir.path() + "/a");
  const std::string kept = store.path() + "/kept";
  std::vector<ListedEntry> entries;
  ListDir(dir.path(), "", "", &entries);
  ASSERT_EQ(entries.size(), 1u);
  entries[0].state = "f 644 not-read";
  {
    ListingWriter w(kept);
    w.Add(entries[0]);
    ASSERT_TRUE(w.Commit().ok());
  }
  std::vector<ListedEntry> again;
  ListDir(dir.path(), kept, "", &again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].state, "f 644 not-read");
}

// A kept listing that is cut short, or is not one, reads as far as it is
// whole: the rest is read from the files.
TEST(TreeListingTest, ADamagedListingReadsAsFarAsItIsWhole) {
  ScopedTempDir store("listing-store");
  const std::string kept = store.path() + "/kept";
  {
    ListingWriter w(kept);
    w.Add({"a", "f 644 x", 1, 2, 3, 4, 5});
    w.Add({"b", "d 755"});
    ASSERT_TRUE(w.Commit().ok());
  }
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> want;
  } cases[] = {
      {"whole", [] {}, {"a", "b"}},
      {"cut short", [&] { ASSERT_EQ(truncate(kept.c_str(), fs::file_size(kept) - 1), 0); }, {"a"}},
      // What it knows is as it was, but its digests were made otherwise.
      {"of the version before",
       [&] { std::fstream(kept, std::ios::in | std::ios::out).write("qbklist3", 8); },
       {}},
      {"not a listing", [&] { PutFile(kept, "qbklist2\nanything"); }, {}},
      {"missing", [&] { fs::remove(kept); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    ListingReader r(kept);
    std::vector<std::string> got;
    ListedEntry e;
    while (r.Next(&e)) got.push_back(e.path);
    EXPECT_EQ(got, c.want);
  }
}

// Paths each with what is below them, in path order; one below another,
// or missing, adds nothing.
TEST(TreeListingTest, ListPathsListsEachPathAndWhatIsBelowIt) {
  ScopedTempDir dir("listing");
  for (const char* f : {"out/x", "out.txt", "out/y/z", "other"}) PutFile(dir.path() + "/" + f, f);
  std::vector<ListedEntry> entries;
  ListingPass pass;
  pass.entries = &entries;
  ASSERT_TRUE(ListPaths(dir.path(), {"out.txt", "out/y", "missing", "out"}, &pass).ok());
  EXPECT_EQ(Paths(entries),
            (std::vector<std::string>{"out", "out.txt", "out/x", "out/y", "out/y/z"}));
}

// An interruption is honoured while a big file is read, not once it was
// read whole: the reading stops within a few MiB of it.
TEST(TreeListingTest, AnInterruptionStopsTheReadingOfAFile) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  constexpr size_t kBefore = size_t{8} << 20, kAtMost = size_t{256} << 20;
  size_t after = 0;  // bytes taken after the interruption
  std::thread writer([&] {
    const std::string block(64 << 10, 'x');
    for (size_t sent = 0; sent < kBefore + kAtMost; sent += block.size()) {
      if (sent == kBefore) RequestInterrupt();
      if (send(ends[1], block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
      if (sent >= kBefore) after += block.size();
    }
    close(ends[1]);
  });
  std::string digest;
  Status s = Sha256OfFd(ends[0], "big", &digest);
  close(ends[0]);  // the writer's next send fails
  writer.join();
  ClearInterrupt();
  EXPECT_TRUE(s.IsInterrupted()) << s.message();
  EXPECT_LT(after, size_t{16} << 20);
}

// A walk interrupted while it reads a file says so, not that the file
// cannot be read; and so does one that reads no file, of what it knows or
// of folders alone.
TEST(TreeListingTest, AnInterruptedWalkSaysSo) {
  ScopedTempDir dir("listing");
  ScopedTempDir folders("listing-folders");
  ScopedTempDir store("listing-store");
  PutFile(dir.path() + "/big", std::string(1 << 20, 'b'));
  // Enough small files in one folder to be read on several threads.
  for (int i = 0; i < 64; ++i) PutFile(StringPrintf("%s/small/f%02d", dir.path().c_str(), i), "s");
  for (int i = 0; i < 8; ++i)
    fs::create_directories(StringPrintf("%s/d%d/e", folders.path().c_str(), i));
  // Known by their status: old enough to be taken unread.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) AgeFile(e.path());
  }
  const std::string kept = store.path() + "/kept";
  ListDir(dir.path(), "", kept);
  ASSERT_FALSE(ListDir(dir.path(), kept).read_files);
  ListingReader known(kept);
  struct Case {
    const char* name;
    std::function<Status(ListingPass*)> walk;
  } cases[] = {
      {"a tree", [&](ListingPass* p) { return ListTree(dir.path(), {}, {}, p); }},
      {"paths", [&](ListingPass* p) { return ListPaths(dir.path(), {"big"}, p); }},
      {"a file", [&](ListingPass* p) { return ListFile(dir.path() + "/big", p); }},
      {"a tree it knows",
       [&](ListingPass* p) {
         p->last = &known;
         return ListTree(dir.path(), {}, {}, p);
       }},
      {"folders alone", [&](ListingPass* p) { return ListTree(folders.path(), {}, {}, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingPass pass;
    pass.readers = 4;
    RequestInterrupt();
    Status s = c.walk(&pass);
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
  }
}

// Whether the thread `tid` of this process is asleep (waiting), by its
// state in /proc.
bool Asleep(pid_t tid) {
  std::ifstream in(StringPrintf("/proc/self/task/%d/stat", static_cast<int>(tid)));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A run interrupted while the walk's own thread waits for the others that
// read a folder's small files ahead ends as soon as theirs would on it: a
// file that grew without end since its status was read is read no further.
TEST(TreeListingTest, AnInterruptionReachesTheFilesReadAhead) {
  ScopedTempDir dir("listing");
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back(StringPrintf("%s/small/f%02d", dir.path().c_str(), i));
    PutFile(files.back(), "s");
  }
  // The first time another thread than the walk's asks the time, as it
  // begins to read a file: once the walk's thread waits for it, every file
  // grows to a terabyte (unwritten, so read as fast as anything), and the
  // run is interrupted. The walk's thread begins its first file only once
  // another began one: on a busy machine it could read them all before
  // another thread began.
  struct Clock : FakeEnv {
    int64_t WallNanos() const override {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      if (syscall(SYS_gettid) == walker) {
        std::unique_lock<std::mutex> lock(mu);
        began.wait_until(lock, bound, [this] { return other_began; });
        released = true;
      } else if (!fired.exchange(true)) {
        {
          std::lock_guard<std::mutex> lock(mu);
          other_began = true;
        }
        began.notify_all();
        while (!(released && Asleep(walker)) && std::chrono::steady_clock::now() < bound) {
          sched_yield();
        }
        for (const std::string& f : *files) grown += truncate(f.c_str(), off_t{1} << 40) == 0;
        RequestInterrupt();
      }
      return FakeEnv::WallNanos();
    }
    const std::vector<std::string>* files = nullptr;
    std::atomic<pid_t> walker{0};
    mutable std::atomic<bool> fired{false};
    mutable std::atomic<int> grown{0};
    mutable std::mutex mu;
    mutable std::condition_variable began;
    mutable bool other_began = false;
    mutable std::atomic<bool> released{false};  // the walk's thread went on
  } clock;
  clock.files = &files;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status s;
  std::thread walk([&] {
    clock.walker = static_cast<pid_t>(syscall(SYS_gettid));
    ListingPass pass;
    pass.readers = 4;
    pass.env = &clock;
    Status listed = ListTree(dir.path(), {}, {}, &pass);
    std::lock_guard<std::mutex> lock(mu);
    s = listed;
    done = true;
    cv.notify_one();
  });
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mu);
    ended = cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  if (!ended) {
    for (const std::string& f : files) (void)truncate(f.c_str(), 0);  // lets the walk end
  }
  walk.join();
  ClearInterrupt();
  EXPECT_TRUE(clock.fired);
  EXPECT_EQ(clock.grown, 64);
  EXPECT_TRUE(ended) << "the walk went on reading after the interruption";
  EXPECT_TRUE(s.IsInterrupted()) << s.message();
}

// Another owner and group than the caller's: a root caller gives any, any
// other one of its groups.
bool GiveAway(const std::string& path) {
  if (getuid() == 0) return lchown(path.c_str(), 1234, 4321) == 0;
  gid_t groups[64];
  const int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] != getgid()) return lchown(path.c_str(), static_cast<uid_t>(-1), groups[i]) == 0;
  }
  return false;
}

// Owners, groups and extended attributes are what a listing reads too, of
// every kind of entry: a change to one is a change, even of a file whose
// times say it is known.
TEST(TreeListingTest, OwnersAndExtendedAttributesAreListed) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> change;  // false: it could not be made
    std::string want;
  } cases[] = {
      {"nothing", [](const std::string&) { return true; }, ""},
      {"a file's owner", [](const std::string& d) { return GiveAway(d + "/f"); },
       "the input [f] changed"},
      {"a folder's owner", [](const std::string& d) { return GiveAway(d + "/d"); },
       "the input [d] changed"},
      {"a link's owner", [](const std::string& d) { return GiveAway(d + "/l"); },
       "the input [l] changed"},
      {"a file's attribute",
       [](const std::string& d) { return setxattr((d + "/f").c_str(), "user.q", "1", 1, 0) == 0; },
       "the input [f] changed"},
      {"a folder's attribute",
       [](const std::string& d) { return setxattr((d + "/d").c_str(), "user.q", "1", 1, 0) == 0; },
       "the input [d] changed"},
      {"an attribute's value",
       [](const std::string& d) {
         return setxattr((d + "/d/g").c_str(), "user.x", "2", 1, 0) == 0;
       },
       "the input [d/g] changed"},
      {"an attribute removed",
       [](const std::string& d) { return removexattr((d + "/d/g").c_str(), "user.x") == 0; },
       "the input [d/g] changed"},
      {"a big attribute",
       [](const std::string& d) {
         const std::string big(3000, 'b');
         return setxattr((d + "/f").c_str(), "user.big", big.data(), big.size(), 0) == 0;
       },
       "the input [f] changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir("listing");
    ScopedTempDir store("listing-store");
    PutFile(dir.path() + "/d/g", "g");
    PutFile(dir.path() + "/f", "f");
    ASSERT_EQ(setxattr((dir.path() + "/d/g").c_str(), "user.x", "1", 1, 0), 0);
    ASSERT_EQ(symlink("f", (dir.path() + "/l").c_str()), 0);
    AgeFile(dir.path() + "/f");
    AgeFile(dir.path() + "/d/g");
    const std::string kept = store.path() + "/kept";
    const ListingPass first = ListDir(dir.path(), "", kept);
    ASSERT_TRUE(c.change(dir.path())) << strerror(errno);
    const ListingPass again = ListDir(dir.path(), kept, kept);
    EXPECT_EQ(again.first_change, c.want);
    EXPECT_EQ(again.digest == first.digest, c.want.empty());
    // Kept with the listing: known as it is now, whether read or not.
    const ListingPass known = ListDir(dir.path(), kept);
    EXPECT_EQ(known.first_change, "");
    EXPECT_EQ(known.digest, again.digest);
  }
}

// Against the listing of a tree before a step ran: the first entry that
// changed or went, and the first new one where new ones count.
TEST(TreeListingTest, WhatChangedAndWhatWasAdded) {
  const std::vector<std::string> none, in_b = {"b"};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const std::vector<std::string>* added_in;
    std::string altered, added;
  } cases[] = {
      {"nothing", [](const std::string&) {}, nullptr, "", ""},
      {"a new file, counted anywhere", [](const std::string& d) { PutFile(d + "/c", ""); }, nullptr,
       "", "the input [c] is new"},
      {"a new file, not counted", [](const std::string& d) { PutFile(d + "/c", ""); }, &none, "",
       ""},
      {"a new file outside where it counts", [](const std::string& d) { PutFile(d + "/c", ""); },
       &in_b, "", ""},
      {"new files within where they count",
       [](const std::string& d) {
         PutFile(d + "/a0", "");
         PutFile(d + "/b/y", "");
         PutFile(d + "/b/z", "");
       },
       &in_b, "", "the input [b/y] is new"},
      {"a changed file after a new one",
       [](const std::string& d) {
         PutFile(d + "/a0", "");
         PutFile(d + "/b/x", "other");
       },
       nullptr, "the input [b/x] changed", "the input [a0] is new"},
      {"a removed file", [](const std::string& d) { fs::remove(d + "/a"); }, &none,
       "the input [a] was removed", ""},
      {"a file written again as it was", [](const std::string& d) { PutFile(d + "/a", "a"); },
       nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir("listing");
    ScopedTempDir store("listing-store");
    PutFile(dir.path() + "/a", "a");
    PutFile(dir.path() + "/b/x", "x");
    const std::string kept = store.path() + "/kept";
    ListDir(dir.path(), "", kept);
    c.change(dir.path());
    ListingReader last(kept);
    ListingPass pass;
    pass.last = &last;
    pass.added_in = c.added_in;
    ASSERT_TRUE(ListTree(dir.path(), {}, {}, &pass).ok());
    EXPECT_EQ(pass.first_altered, c.altered);
    EXPECT_EQ(pass.first_added, c.added);
  }
}

// "." is every entry; a pattern that matches nothing is named, and so is
// one whose only match is left out.
TEST(TreeListingTest, PatternsThatMatchNothingAreNamed) {
  ScopedTempDir dir("listing");
  for (const char* f : {"src/a.c", "src/b.h", "doc.txt", "out/x"}) PutFile(dir.path() + "/" + f, f);
  using Strings = std::vector<std::string>;
  struct Case {
    Strings included;
    Strings entries;
    Strings unmatched;
  } cases[] = {
      {{"src"}, {"src", "src/a.c", "src/b.h"}, {}},
      {{"src/*.c", "*.txt"}, {"doc.txt", "src/a.c"}, {}},
      {{"src", "src/a.c"}, {"src", "src/a.c", "src/b.h"}, {}},
      {{"."}, {"doc.txt", "src", "src/a.c", "src/b.h"}, {}},
      {{"scr", "src/*.h", "*.md"}, {"src/b.h"}, {"scr", "*.md"}},
      {{"out", "doc.txt"}, {"doc.txt"}, {"out"}},  // left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.included));
    std::vector<ListedEntry> entries;
    ListingPass pass;
    pass.entries = &entries;
    ASSERT_TRUE(ListTree(dir.path(), c.included, {"out"}, &pass).ok());
    EXPECT_EQ(Paths(entries), c.entries);
    EXPECT_EQ(pass.unmatched, c.unmatched);
  }
}

// Files read on several threads list as the walking thread alone lists
// them: the same digest, entries, kept listing and first differences, of a
// tree of big files among many small ones, against the listing of how it
// was before; whether the entries waiting behind the first big file are
// kept in a temporary file or, without one, in memory.
TEST(TreeListingTest, ReadersOnSeveralThreadsListTheSame) {
  ScopedTempDir dir("listing");
  ScopedTempDir store("listing-store");
  const std::string& d = dir.path();
  // First, and long enough to read for many entries to wait behind it.
  PutFile(d + "/0big", "b");
  fs::resize_file(d + "/0big", size_t{128} << 20);
  for (int i = 0; i < 2000; ++i) {
    const std::string name = StringPrintf("%s/s%02d/f%03d", d.c_str(), i % 7, i);
    PutFile(name, std::string(static_cast<size_t>(i) * 37, static_cast<char>('a' + i % 26)));
    if (i % 97 == 0) PutFile(name + "-big", std::string((size_t{2} << 20) + i, 'c'));
  }
  ASSERT_EQ(symlink("0big", (d + "/link").c_str()), 0);
  ASSERT_EQ(setxattr((d + "/s03/f003").c_str(), "user.x", "1", 1, 0), 0);
  const std::string before = store.path() + "/before";
  ListDir(d, "", before);
  // Changed, removed, added and changed in place, the same size.
  PutFile(d + "/0big", "B");
  fs::resize_file(d + "/0big", size_t{128} << 20);
  fs::remove(d + "/s01/f001");
  PutFile(d + "/s02/new", "new");
  PutFile(d + "/s05/f194-big", std::string((size_t{2} << 20) + 194, 'C'));
  // A new folder of many files between two the last listing knows.
  for (int i = 0; i < 40; ++i) PutFile(StringPrintf("%s/s01x/f%02d", d.c_str(), i), "new");

  auto read_file = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  struct Listed {
    ListingPass pass;
    std::vector<ListedEntry> entries;
    std::string kept;
  };
  // The first listing, with no last one, reads every file.
  auto first = [&](size_t readers) {
    std::vector<ListedEntry> entries;
    ListingPass pass;
    pass.entries = &entries;
    pass.readers = readers;
    EXPECT_TRUE(ListTree(d, {}, {}, &pass).ok());
    return std::make_pair(pass.digest, entries);
  };
  const auto first_alone = first(1);
  for (size_t readers : {2, 4, 8}) {
    SCOPED_TRACE(readers);
    const auto first_many = first(readers);
    EXPECT_EQ(first_many.first, first_alone.first);
    ASSERT_EQ(Paths(first_many.second), Paths(first_alone.second));
    for (size_t i = 0; i < first_many.second.size(); ++i) {
      EXPECT_EQ(first_many.second[i].state, first_alone.second[i].state);
      EXPECT_EQ(first_many.second[i].meta, first_alone.second[i].meta);
    }
  }

  auto list = [&](size_t readers) {
    Listed l;
    ListingReader last(before);
    const std::string keep = store.path() + "/kept" + std::to_string(readers);
    ListingWriter next(keep);
    l.pass.last = &last;
    l.pass.next = &next;
    l.pass.entries = &l.entries;
    l.pass.readers = readers;
    l.pass.added_in = nullptr;
    EXPECT_TRUE(ListTree(d, {}, {}, &l.pass).ok());
    EXPECT_TRUE(next.Commit().ok());
    l.kept = read_file(keep);
    return l;
  };
  const Listed alone = list(1);
  EXPECT_EQ(alone.pass.first_change, "the input [0big] changed");
  EXPECT_EQ(alone.pass.first_altered, "the input [0big] changed");
  EXPECT_EQ(alone.pass.first_added, "the input [s01x] is new");
  const char* tmp = getenv("TMPDIR");
  const std::string tmp_was = tmp != nullptr ? tmp : "";
  for (size_t readers : {2, 8, 3}) {
    SCOPED_TRACE(readers);
    if (readers == 3) setenv("TMPDIR", (d + "/not-there").c_str(), 1);
    const Listed many = list(readers);
    if (tmp != nullptr) {
      setenv("TMPDIR", tmp_was.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(many.pass.digest, alone.pass.digest);
    EXPECT_EQ(many.pass.first_change, alone.pass.first_change);
    EXPECT_EQ(many.pass.first_altered, alone.pass.first_altered);
    EXPECT_EQ(many.pass.first_added, alone.pass.first_added);
    ASSERT_EQ(Paths(many.entries), Paths(alone.entries));
    for (size_t i = 0; i < many.entries.size(); ++i) {
      EXPECT_EQ(many.entries[i].state, alone.entries[i].state) << many.entries[i].path;
      EXPECT_EQ(many.entries[i].meta, alone.entries[i].meta) << many.entries[i].path;
    }
    // The listings kept differ only in when each file was read.
    ASSERT_EQ(many.kept.size(), alone.kept.size());
    EXPECT_TRUE(ListDir(d, store.path() + "/kept" + std::to_string(readers)).first_change.empty());
  }
}

}  // namespace
}  // namespace qbk
