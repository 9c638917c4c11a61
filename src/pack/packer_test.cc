/*
 * Builds small trees in a temporary directory, packs them and compares the resulting bytes with
 * what was put on disk. The archive is read back by libarchive, or listed by the tar command, so
 * that the packer is judged by readers other than its own code. Direct packs go through the
 * fixture's wrapper, whose sink appends to a string; the worker tests drain the job's stream until
 * it returns 0 and then call Finish for the result. Several failing packs are read back as well,
 * since an archive must stay readable up to the point of failure. Some tests create a device node,
 * change owners or set file capabilities, which takes root, and some rely on procfs or sysfs.
 */
#include "pack/packer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/unix_socket.h"
#include "util/strings.h"

namespace qbk {
namespace {

// One archive entry copied into owned strings, because libarchive's own entry object is only good
// until the next header is read. A kind outside the switch in ReadArchive gets the type '?', which
// matches no expectation here.
struct Entry {
  std::string name;
  char type;  // d f l c b p
  int mode;   // permission bits with setuid, setgid, sticky
  std::string link;
  int64_t size;
  std::string data;
  int64_t uid, gid;
  std::string uname, gname;
  int64_t mtime;
  std::vector<std::pair<std::string, std::string>> xattrs;
};

// The entries of a tar stream, read with libarchive's reader.
std::vector<Entry> ReadArchive(const std::string& tar, std::string* error = nullptr) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  int rc;
  // Only ARCHIVE_OK keeps the loop going: a warning ends it just as an error does, and the check
  // for ARCHIVE_EOF below then fails the calling test. Each caller therefore also tests that the
  // stream is well formed up to its end marker.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry x;
    x.name = archive_entry_pathname(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        x.type = 'd';
        break;
      case AE_IFREG:
        x.type = 'f';
        break;
      case AE_IFLNK:
        x.type = 'l';
        break;
      case AE_IFCHR:
        x.type = 'c';
        break;
      case AE_IFBLK:
        x.type = 'b';
        break;
      case AE_IFIFO:
        x.type = 'p';
        break;
      default:
        x.type = '?';
    }
    // The bits in 07000 (set-user-ID, set-group-ID, sticky) are merged in so that a test can
    // compare with one octal number such as 04755.
    x.mode = archive_entry_perm(e) | (archive_entry_mode(e) & 07000);
    // libarchive returns null for an entry that is no symbolic link, and a std::string must not be
    // built from null. The user and group names below are guarded the same way.
    x.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
    x.size = archive_entry_size(e);
    x.uid = archive_entry_uid(e);
    x.gid = archive_entry_gid(e);
    x.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    x.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    x.mtime = archive_entry_mtime(e);
    // Rewinds the entry's attribute cursor, which the loop below then advances. Values are copied
    // by length because they may contain NUL bytes.
    archive_entry_xattr_reset(e);
    const char* xname;
    const void* xvalue;
    size_t xsize;
    while (archive_entry_xattr_next(e, &xname, &xvalue, &xsize) == ARCHIVE_OK) {
      x.xattrs.emplace_back(xname, std::string(static_cast<const char*>(xvalue), xsize));
    }
    char buf[4096];
    // Signed, because archive_read_data returns 0 at the end of an entry and a negative code on an
    // error. Both end the loop, so a read error leaves the data short.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) x.data.append(buf, n);
    out.push_back(std::move(x));
  }
  if (error != nullptr) *error = rc == ARCHIVE_EOF ? "" : archive_error_string(a);
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Keeps the archive's order, so comparing the result with a list checks the order of the walk as
// well as the names.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

class PackerTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) { return dir_ + "/" + rel; }
  // The temporary stream is destroyed at the end of its statement, so the data is on file before
  // chmod runs. That order matters: the umask limits the mode at creation, and a later write could
  // clear a set-user-ID bit such as the one in 04755.
  void File(const std::string& rel, const std::string& data, int mode = 0644) {
    std::ofstream(Path(rel), std::ios::binary) << data;
    chmod(Path(rel).c_str(), mode);
  }
  // The chmod repeats the mode because mkdir applies the umask and need not honour special bits:
  // 01777 under a umask of 022 would lose its write bits for group and others.
  void Dir(const std::string& rel, int mode = 0755) {
    mkdir(Path(rel).c_str(), mode);
    chmod(Path(rel).c_str(), mode);
  }

  // Clears the string first, so one variable can serve several packs. The sink accepts everything,
  // so a failure seen through this wrapper comes from the walk and not from a refused write.
  Status Pack(const std::string& source, const std::string& target, std::string* tar,
              const PackObserver& observer = nullptr) {
    tar->clear();
    return packItUp(
        source,
        [tar](const char* data, size_t size) {
          tar->append(data, size);
          return true;
        },
        target, observer);
  }

  // Must stay above dir_, whose initializer reads it: members are initialized in the order they
  // are declared.
  ScopedTempDir tmp_{"pack"};
  std::string dir_ = tmp_.path();
};

TEST(PackerNamesTest, EntryNamesUnderTheTarget) {
  struct Case {
    const char* target;
    const char* root;
    const char* file;
  } cases[] = {
      {"", ".", "sub/f"},
      {"/", ".", "sub/f"},
      {"/app", "app", "app/sub/f"},
      {"app", "app", "app/sub/f"},
      {"/app/", "app", "app/sub/f"},
      {"/srv/www", "srv/www", "srv/www/sub/f"},
      {"//app", "/app", "/app/sub/f"},
      {"a/../b/./c", "b/c", "b/c/sub/f"},
  };
  for (const Case& c : cases) {
    // The source itself takes the cleaned target as its name: "a/../b/./c" gives "b/c", while
    // "//app" loses just one slash and stays "/app". The second check passes the source with a
    // trailing slash, which must make no difference.
    EXPECT_EQ(preparePathForTarHeader("/src/dist", "/src/dist", c.target), c.root) << c.target;
    EXPECT_EQ(preparePathForTarHeader("/src/dist/sub/f", "/src/dist/", c.target), c.file)
        << c.target;
  }
  LogCapture log;
  // With a path outside the source the relative part is empty, so only the target "app" is left.
  // The capture starts after the loop, and the exact comparison also shows that the warning is
  // logged once.
  EXPECT_EQ(preparePathForTarHeader("/elsewhere/f", "/src/dist", "/app"), "app");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN Unable to relativize /elsewhere/f with base /src/dist: Rel: "
                             "can't make /elsewhere/f relative to /src/dist"});
}

// The watcher is told when each regular file was opened by the wall
// clock of the options' Env.
TEST_F(PackerTest, AFileIsOpenedAtTheEnvsTime) {
  // Known answers false so that the file is really opened and reported even though predictPack
  // writes nothing. Entry is also called for the source directory, whose path is "", hence the
  // test on the name.
  class OpenedAt : public PackWatcher {
   public:
    bool Known(const std::string&, const TarHeader&, const struct stat&) override { return false; }
    void Entry(const std::string& rel, const TarHeader&, const struct stat&,
               int64_t opened_ns) override {
      if (rel == "f") opened = opened_ns;
    }
    void Contents(const char*, size_t) override {}
    int64_t opened = 0;
  } watcher;
  File("f", "data");
  FakeEnv env;
  env.wall_seconds = 1000;
  PackOptions options;
  options.watcher = &watcher;
  options.env = &env;
  ASSERT_TRUE(predictPack(dir_, "/", options).ok());
  // 1000 seconds are 10^12 nanoseconds. The int64_t operand keeps the multiplication from
  // overflowing a 32-bit int.
  EXPECT_EQ(watcher.opened, int64_t{1000} * 1000000000);
}

TEST_F(PackerTest, HeadersFollowTheFileStatus) {
  Dir("src");
  Dir("src/B", 02750);
  File("src/B/x", "x-data", 04755);
  Dir("src/a", 01777);
  File("src/a/f", std::string(100000, 'q'), 0600);
  ASSERT_EQ(symlink("../nowhere/at/all", Path("src/a/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("src/a/pipe").c_str(), 0640), 0);
  // The umask also cuts the mode given to mknod, so 0666 could end up as 0644; the chmod restores
  // it. The pipe's 0640 passes a umask of 022 unchanged.
  ASSERT_EQ(mknod(Path("src/a/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(chmod(Path("src/a/null").c_str(), 0666), 0);
  File("src/b", "", 0444);
  ASSERT_EQ(chown(Path("src/b").c_str(), 1234, 5678), 0);
  // Access time first, then modification time. The half second is there to be dropped: the entry's
  // whole seconds must read 1234567890, not be rounded up. This comes after the file was written,
  // since writing would set a new modification time.
  struct timeval times[2] = {{1000000000, 0}, {1234567890, 500000}};
  ASSERT_EQ(utimes(Path("src/b").c_str(), times), 0);

  std::string tar;
  ASSERT_TRUE(Pack(Path("src"), "/app", &tar).ok());
  std::vector<Entry> entries = ReadArchive(tar);
  // Byte order puts "B" (0x42) before "a" (0x61), and a directory's contents come before its next
  // sibling, so "app/a/pipe" precedes "app/b".
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"app", "app/B", "app/B/x", "app/a", "app/a/dangling",
                                      "app/a/f", "app/a/null", "app/a/pipe", "app/b"}));
  // Stops the test on a wrong count, because the loop and the checks after it index both lists by
  // position.
  ASSERT_EQ(entries.size(), 9u);
  // Rows stand in the order of the names above: the third is "app/B/x" with the 6 bytes of
  // "x-data". The link has mode 0777, as Linux reports for symbolic links, and size 0 although its
  // target has a length.
  struct Want {
    char type;
    int mode;
    int64_t size;
  } want[] = {{'d', 0755, 0},  {'d', 02750, 0}, {'f', 04755, 6},
              {'d', 01777, 0}, {'l', 0777, 0},  {'f', 0600, 100000},
              {'c', 0666, 0},  {'p', 0640, 0},  {'f', 0444, 0}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, want[i].type) << entries[i].name;
    EXPECT_EQ(entries[i].mode, want[i].mode) << entries[i].name;
    EXPECT_EQ(entries[i].size, want[i].size) << entries[i].name;
    EXPECT_EQ(entries[i].uname, "") << entries[i].name;
    EXPECT_EQ(entries[i].gname, "") << entries[i].name;
  }
  EXPECT_EQ(entries[2].data, "x-data");
  EXPECT_EQ(entries[4].link, "../nowhere/at/all");
  EXPECT_EQ(entries[5].data, std::string(100000, 'q'));
  EXPECT_EQ(entries[8].uid, 1234);
  EXPECT_EQ(entries[8].gid, 5678);
  EXPECT_EQ(entries[8].mtime, 1234567890);
}

TEST_F(PackerTest, GnuTarListsTheArchive) {
  Dir("src");
  // Both lengths are chosen to overflow ustar's fields. The file's last component alone has 140
  // bytes where the name field holds 100, so splitting the path into prefix and name cannot help;
  // the link target below has 1 + 150 + 1 + 110 = 262 bytes for a field of 100.
  std::string long_dir(120, 'd');
  std::string long_file(140, 'f');
  Dir("src/" + long_dir);
  File("src/" + long_dir + "/" + long_file, "long");
  std::string long_target = "/" + std::string(150, 't') + "/" + std::string(110, 'u');
  ASSERT_EQ(symlink(long_target.c_str(), Path("src/link").c_str()), 0);
  File("src/plain", "p", 0640);
  std::string tar;
  ASSERT_TRUE(Pack(Path("src"), "", &tar).ok());
  { std::ofstream(Path("out.tar"), std::ios::binary) << tar; }
  // The block above has closed the stream, so tar finds the complete file. Its error output is
  // merged into the listing, which the checks print when they fail.
  FILE* p = popen(("tar --numeric-owner -tvf " + Path("out.tar") + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) listing.append(buf, n);
  // pclose returns tar's exit status, so complaints that make tar exit with an error fail the test
  // even if the lines looked for are present.
  EXPECT_EQ(pclose(p), 0) << listing;
  EXPECT_NE(listing.find(" " + long_dir + "/" + long_file + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" link -> " + long_target + "\n"), std::string::npos) << listing;
  // The 0/0 is the numeric owner and group of a file this test just made, so it holds only when
  // the tests run as root.
  EXPECT_NE(listing.find("-rw-r----- 0/0"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" plain\n"), std::string::npos) << listing;
}

TEST_F(PackerTest, SourceKinds) {
  File("file", "contents");
  Dir("empty");
  Dir("real");
  File("real/inside", "i");
  ASSERT_EQ(symlink(Path("real").c_str(), Path("alias").c_str()), 0);
  // A source that is a single file takes the target as its own name: "/app" gives "app", not
  // "app/file".
  struct Case {
    std::string source;
    std::string target;
    std::vector<std::string> names;
  } cases[] =
      {
          {Path("file"), "", {"."}},  {Path("file"), "/app", {"app"}},
          {Path("empty"), "", {"."}}, {Path("empty"), "/app", {"app"}},
          {Path("alias"), "", {"."}},  // the link itself, nothing below it
      };
  for (const Case& c : cases) {
    std::string tar;
    Status s = Pack(c.source, c.target, &tar);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(Names(ReadArchive(tar)), c.names) << c.source;
  }
  std::string tar;
  ASSERT_TRUE(Pack(Path("alias"), "", &tar).ok());
  // Names alone would not tell a stored link from an empty directory, so the type is checked too.
  EXPECT_EQ(ReadArchive(tar)[0].type, 'l');
}

TEST_F(PackerTest, FailuresEndAWellFormedArchive) {
  std::string tar;
  // A missing source: only the end-of-archive marker.
  Status s = Pack(Path("missing"), "", &tar);
  EXPECT_EQ(s.message(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(ReadArchive(tar).empty());

  // A socket: the tar writer refuses its kind.
  Dir("src");
  File("src/a", "a");
  int fd = BindUnix(Path("src/b.sock"), 0);
  ASSERT_GE(fd, 0);
  // Closing the descriptor leaves the socket's name in the directory, which is what the walk has
  // to meet.
  close(fd);
  s = Pack(Path("src"), "", &tar);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("socket"), std::string::npos) << s.message();
  // "a" sorts before "b.sock", so the source and "a" were written before the failure, and nothing
  // follows them.
  EXPECT_EQ(Names(ReadArchive(tar)), (std::vector<std::string>{".", "a"}));
}

// withOwner: every entry gets the owner and group given, all else as on
// disk; a socket is named by the source as declared.
TEST_F(PackerTest, AnOwnerForEveryEntryAndTheDeclaredNameInErrors) {
  Dir("src");
  Dir("src/d");
  File("src/d/f", "f", 04750);
  ASSERT_EQ(chown(Path("src/d/f").c_str(), 1234, 5678), 0);
  // Without this the mode check on the entry further down would compare 04750 with 0750.
  chmod(Path("src/d/f").c_str(), 04750);  // chown dropped the set-user-ID bit
  ASSERT_EQ(symlink("d/f", Path("src/l").c_str()), 0);
  PackOptions options;
  // Group 70000 lies above 65535, so a value cut to 16 bits would show.
  options.owner = PackOwner{0, 70000};
  // The trailing slash is deliberate input: the expected message has "dist/d/s.sock" with a single
  // slash at the join.
  options.declared = "dist/";
  std::string tar;
  ASSERT_TRUE(packItUp(
                  Path("src"),
                  [&tar](const char* d, size_t n) {
                    tar.append(d, n);
                    return true;
                  },
                  "/app", options)
                  .ok());
  std::vector<Entry> entries = ReadArchive(tar);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"app", "app/d", "app/d/f", "app/l"}));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.uid, 0) << e.name;
    EXPECT_EQ(e.gid, 70000) << e.name;
  }
  EXPECT_EQ(entries[2].mode, 04750);
  EXPECT_EQ(entries[3].link, "d/f");

  // Added only after the successful pack above, since the socket makes every later pack of this
  // tree fail.
  int fd = BindUnix(Path("src/d/s.sock"), 0);
  ASSERT_GE(fd, 0);
  close(fd);
  Status s = packItUp(
      Path("src"), [](const char*, size_t) { return true; }, "/app", options);
  EXPECT_EQ(s.message(), "cannot pack [dist/d/s.sock]: sockets are not supported");
  // With no declared name the error falls back to the path of the source.
  options.declared.clear();
  s = packItUp(
      Path("src"), [](const char*, size_t) { return true; }, "/app", options);
  EXPECT_EQ(s.message(), "cannot pack [" + Path("src/d/s.sock") + "]: sockets are not supported");
}

TEST_F(PackerTest, AFileThatShrankFailsAndKeepsItsAnnouncedSize) {
  // sysfs announces 4096 bytes for its attributes and delivers fewer.
  const char* attr = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  // Skips where the attribute is absent or announces another size, because the expectations below
  // are tied to 4096.
  if (stat(attr, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs attribute here";
  std::string tar;
  Status s = Pack(attr, "", &tar);
  EXPECT_NE(s.message().find(std::string(attr) + ": file shrank while being packed"),
            std::string::npos)
      << s.message();
  std::vector<Entry> entries = ReadArchive(tar);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 4096);
  // The pack failed, yet the entry carries the full 4096 bytes its header promised. Fewer would
  // make a reader take the following blocks for file contents.
  EXPECT_EQ(entries[0].data.size(), 4096u);
}

TEST_F(PackerTest, AFileThatGrewIsCutAtItsAnnouncedSize) {
  // procfs announces 0 bytes and delivers more.
  std::string tar;
  // Growth is no error, unlike shrinking: the header says 0, so no contents are stored and the
  // pack succeeds.
  ASSERT_TRUE(Pack("/proc/self/status", "", &tar).ok());
  std::vector<Entry> entries = ReadArchive(tar);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 0);
}

TEST_F(PackerTest, TheWorkerStreamsThroughThePipeAndEndsWhenTheReaderLeaves) {
  Dir("src");
  // About 5 MB of contents, so that in the early-stop rounds below the worker still has data to
  // write when the reader leaves.
  for (int i = 0; i < 50; ++i) File("src/f" + std::to_string(i), std::string(100000, 'z'));
  {
    PackingJob job(Path("src"), "");
    std::string tar;
    char buf[8192];
    while (ssize_t n = job.stream()->Read(buf, sizeof(buf))) tar.append(buf, n);
    Status s = job.Finish();
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_FALSE(job.ReaderWentAway());
    // The 50 files and the source directory itself.
    EXPECT_EQ(ReadArchive(tar).size(), 51u);
  }
  // The reader leaves before reading anything, inside the first header, and in the middle of file
  // contents.
  for (size_t stop_after : {size_t{0}, size_t{1}, size_t{300000}}) {
    LogCapture log;
    PackingJob job(Path("src"), "");
    size_t got = 0;
    char buf[4096];
    while (got < stop_after) {
      // Capping the request at what is still wanted makes the reader stop exactly at stop_after.
      ssize_t n = job.stream()->Read(buf, std::min(sizeof(buf), stop_after - got));
      // A return of 0 would otherwise keep this loop running without progress.
      ASSERT_GT(n, 0);
      got += n;
    }
    Status s = job.Finish();  // never hangs
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(job.ReaderWentAway());
    // Finish has joined the worker by now, so its closing line is already captured.
    EXPECT_EQ(log.lines().back(), "DEBU Packing failed due to " + s.message());
  }
  {
    // Nobody reads or calls Finish here, so the destructor alone has to release a worker that may
    // be waiting to write; if it did not, the test would hang.
    PackingJob job(Path("src"), "");  // destroyed without a reader: joins
  }
}

TEST_F(PackerTest, APackingErrorReachesTheJobsResult) {
  // Declared before the job so that it is in place when the worker starts logging and still there
  // when the worker is joined.
  LogCapture log;
  PackingJob job(Path("missing"), "");
  std::string tar;
  char buf[4096];
  while (ssize_t n = job.stream()->Read(buf, sizeof(buf))) tar.append(buf, n);
  Status s = job.Finish();
  EXPECT_EQ(s.message(), "stat " + Path("missing") + ": no such file or directory");
  // The stream was read to its end, so the failure has to be put down to the walk and not to the
  // reader.
  EXPECT_FALSE(job.ReaderWentAway());
  EXPECT_TRUE(ReadArchive(tar).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBU Packing failed due to " + s.message()});
}

// Paths far beyond PATH_MAX pack, as GNU tar packs them: the walk never
// names a whole path to the system.
TEST_F(PackerTest, PathsLongerThanPathMax) {
  const std::string name(200, 'd');
  int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  Dir("src");
  int fd = openat(dir, "src", O_RDONLY | O_DIRECTORY);
  close(dir);
  ASSERT_GE(fd, 0);
  std::string want = "src";
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    // Each level is opened relative to its parent, and the parent is then closed, so one
    // descriptor is enough and no system call sees the growing path.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    want += "/" + name;
  }
  int f = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep", 4), 4);
  close(f);
  close(fd);
  // Guards the premise: 3 + 25 * 201 = 5028 bytes, above the 4096 of PATH_MAX on Linux.
  ASSERT_GT(want.size(), static_cast<size_t>(PATH_MAX));

  std::string tar;
  Status s = Pack(Path("src"), "/", &tar);
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<Entry> entries = ReadArchive(tar);
  // The source, 25 nested directories and the leaf.
  ASSERT_EQ(entries.size(), 27u);
  // With the target "/" names are relative to the source, so the leading "src/" (4 bytes) is
  // dropped. The leaf is the deepest path and therefore the last entry.
  EXPECT_EQ(entries.back().name, want.substr(4) + "/leaf");
  EXPECT_EQ(entries.back().data, "deep");
}

// Makes `levels` directories named `name`, each in the one before, below
// the directory `top`, through directory handles as a user's tool would.
void NestDirectories(const std::string& top, int levels, const char* name) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void. A failure ends the helper but not the test that called it.
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, name, 0755), 0);
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

// The walk never recurses: a tree as deep as an engine can extract packs,
// a deeper one fails with a message that names where, and neither costs
// the packing thread's stack.
TEST_F(PackerTest, DepthIsBounded) {
  // 2048 and 2049 pin the limit from both sides; 10000 goes far past it, where recursion per level
  // would show. With a one-letter name each level adds 2 bytes ("/a"), so 2048 levels make 4096
  // bytes, the figure in the message.
  struct Case {
    int levels;
    bool ok;
  } cases[] = {{2048, true}, {2049, false}, {10000, false}};
  for (const Case& c : cases) {
    Dir("src");
    NestDirectories(Path("src"), c.levels, "a");
    PackingJob job(Path("src"), "");
    std::string tar;
    char buf[65536];
    while (ssize_t n = job.stream()->Read(buf, sizeof(buf))) tar.append(buf, n);
    // Called only after the stream was drained, in the failing cases too: leaving early would
    // yield the error of a closed reader instead of the one about depth.
    Status s = job.Finish();
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << c.levels << ": " << s.message();
      EXPECT_EQ(ReadArchive(tar).size(), static_cast<size_t>(c.levels) + 1);
    } else {
      // The message names the first directory under the source and not the full deep path, so the
      // same text is expected for 2049 and for 10000 levels.
      EXPECT_EQ(s.message(), Path("src") +
                                 "/a: directories nested deeper than 2048 levels, more than an "
                                 "engine can extract (paths of at most 4096 bytes)")
          << c.levels;
    }
    // The next case builds "src" anew; with the old tree still there, the first mkdirat would fail
    // because "a" exists.
    std::system(("rm -rf " + Path("src")).c_str());
  }
}

// A directory swapped for a link to somewhere else between its examination
// and its opening is never followed out of the tree.
TEST_F(PackerTest, ASwappedDirectoryIsNotFollowed) {
  Dir("outside");
  File("outside/secret", "not for the image");
  Dir("src");
  Dir("src/d");
  File("src/d/f", "inside");
  std::string tar;
  Status s = Pack(Path("src"), "/", &tar, [this](const std::string& path) {
    if (path == Path("src/d")) {
      // Runs between the examination of "src/d" and its opening: the real directory moves away and
      // a link to "outside" takes its name.
      ASSERT_EQ(rename(Path("src/d").c_str(), Path("moved").c_str()), 0);
      ASSERT_EQ(symlink(Path("outside").c_str(), Path("src/d").c_str()), 0);
    }
  });
  EXPECT_FALSE(s.ok());
  // Searching backwards from position 0 tests for a prefix. The reason after the colon is left
  // open.
  EXPECT_EQ(s.message().rfind("open " + Path("src/d") + ": ", 0), 0u) << s.message();
  // Searches the raw stream and not the decoded entries, so a leaked name or content is found
  // wherever it was written.
  EXPECT_EQ(tar.find("not for the image"), std::string::npos);
  EXPECT_EQ(tar.find("secret"), std::string::npos);
}

// So is a file swapped for a link: it fails rather than read the target.
TEST_F(PackerTest, ASwappedFileIsNotFollowed) {
  File("secret", "not for the image");
  Dir("src");
  File("src/f", "inside");
  std::string tar;
  Status s = Pack(Path("src"), "/", &tar, [this](const std::string& path) {
    if (path == Path("src/f")) {
      // The name has to be freed first, since symlink fails when it already exists.
      ASSERT_EQ(unlink(Path("src/f").c_str()), 0);
      ASSERT_EQ(symlink(Path("secret").c_str(), Path("src/f").c_str()), 0);
    }
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("open " + Path("src/f") + ": ", 0), 0u) << s.message();
  EXPECT_EQ(tar.find("not for the image"), std::string::npos);
}

// A file's capabilities go with it; no other extended attribute does.
TEST_F(PackerTest, FileCapabilitiesAreStored) {
  Dir("src");
  File("src/ping", "binary", 0755);
  File("src/plain", "text");
  // cap_net_raw=ep: revision 2 with the effective flag, permitted bit 13.
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(setxattr(Path("src/ping").c_str(), "security.capability", cap, sizeof(cap), 0), 0)
      << "setting file capabilities needs root: " << ErrnoText(errno);
  // The counterexample: an attribute that is present on disk and must be missing from the archive.
  ASSERT_EQ(setxattr(Path("src/plain").c_str(), "user.note", "x", 1, 0), 0) << ErrnoText(errno);
  std::string tar;
  ASSERT_TRUE(Pack(Path("src"), "/", &tar).ok());
  std::vector<Entry> entries = ReadArchive(tar);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{".", "ping", "plain"}));
  ASSERT_EQ(entries[1].xattrs.size(), 1u);
  EXPECT_EQ(entries[1].xattrs[0].first, "security.capability");
  // The length 20 is passed explicitly because the value contains NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(entries[1].xattrs[0].second, std::string(reinterpret_cast<const char*>(cap), 20));
  EXPECT_EQ(entries[1].data, "binary");
  EXPECT_TRUE(entries[2].xattrs.empty());
  EXPECT_TRUE(entries[0].xattrs.empty());
}

}  // namespace
}  // namespace qbk
