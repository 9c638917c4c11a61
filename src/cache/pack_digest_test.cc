// The digest of what is packed, on a real tree: a prediction gives what a
// pack of the same tree gives, whether or not it reads the files, and
// every part of an entry that a pack writes but its time changes it.
#include "cache/pack_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "testing/temp_dir.h"

namespace qbk {
namespace {

// A capability set as the kernel keeps it (revision 2): cap_net_raw+ep.
std::string NetRaw() {
  const uint32_t words[5] = {0x02000001u, 1u << 13, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

class PackDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir("src");
    File("src/a-b", "ab");
    File("src/a.c", "ac");
    Dir("src/a");
    File("src/a/x", "x");
    Dir("src/a/x.d");
    File("src/a/x.d/y", std::string(300000, 'y'));
    ASSERT_EQ(symlink("a/x", Path("src/l").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("src/p").c_str(), 0600), 0);
    Age();
  }

  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  void File(const std::string& rel, const std::string& data) {
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  void Dir(const std::string& rel) { mkdir(Path(rel).c_str(), 0755); }
  // Every file last modified a minute ago, so that its status can stand
  // for its contents.
  void Age() {
    for (const char* f : {"src/a-b", "src/a.c", "src/a/x", "src/a/x.d/y"}) {
      struct timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 60;
      times[1] = times[0];
      ASSERT_EQ(utimensat(AT_FDCWD, Path(f).c_str(), times, 0), 0) << f;
    }
  }

  // The digest of a pack of src, keeping its listing.
  std::string Packed(const PackOptions& base = {}) {
    ListingWriter next(Path("listing"));
    PackDigest digest(nullptr, &next);
    PackOptions options = base;
    options.watcher = &digest;
    EXPECT_TRUE(packItUp(
                    Path("src"), [](const char*, size_t) { return true; }, "/app", options)
                    .ok());
    std::string d = digest.Finish();
    EXPECT_TRUE(next.Commit().ok());
    return d;
  }
  // The predicted digest, from the kept listing; whether a file was read.
  std::string Predicted(bool* read, const PackOptions& base = {}) {
    ListingReader last(Path("listing"));
    PackDigest digest(&last, nullptr);
    PackOptions options = base;
    options.watcher = &digest;
    EXPECT_TRUE(predictPack(Path("src"), "/app", options).ok());
    *read = digest.read_files();
    return digest.Finish();
  }

  ScopedTempDir dir_{"packdigest"};
};

TEST_F(PackDigestTest, APredictionIsWhatAPackGives) {
  const std::string packed = Packed();
  bool read = true;
  EXPECT_EQ(Predicted(&read), packed);
  // Every file was known by its status, in the walk's order.
  EXPECT_FALSE(read);
  // Without a listing, every file is read.
  unlink(Path("listing").c_str());
  EXPECT_EQ(Predicted(&read), packed);
  EXPECT_TRUE(read);
}

TEST_F(PackDigestTest, EverythingAPackWritesButTimesCounts) {
  struct Change {
    const char* what;
    std::function<void()> change;
    std::optional<PackOwner> owner;
  } changes[] = {
      {"time",
       [this] {
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         utimensat(AT_FDCWD, Path("src/a-b").c_str(), times, 0);
       },
       std::nullopt},
      {"contents, same size and time",
       [this] {
         struct stat st;
         stat(Path("src/a/x.d/y").c_str(), &st);
         int fd = open(Path("src/a/x.d/y").c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "z", 1, 150000), 1);
         close(fd);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, Path("src/a/x.d/y").c_str(), times, 0);
       },
       std::nullopt},
      {"mode", [this] { chmod(Path("src/a-b").c_str(), 0600); }, std::nullopt},
      {"owner", [this] { ASSERT_EQ(chown(Path("src/a.c").c_str(), 1234, -1), 0); }, std::nullopt},
      {"group", [this] { ASSERT_EQ(chown(Path("src/a.c").c_str(), -1, 4321), 0); }, std::nullopt},
      {"capability",
       [this] {
         const std::string cap = NetRaw();
         ASSERT_EQ(
             setxattr(Path("src/a-b").c_str(), "security.capability", cap.data(), cap.size(), 0),
             0);
       },
       std::nullopt},
      {"link target",
       [this] {
         unlink(Path("src/l").c_str());
         ASSERT_EQ(symlink("a/y", Path("src/l").c_str()), 0);
       },
       std::nullopt},
      {"kind",
       [this] {
         unlink(Path("src/p").c_str());
         File("src/p", "");
       },
       std::nullopt},
      {"directory mode", [this] { chmod(Path("src/a/x.d").c_str(), 0700); }, std::nullopt},
      {"a new file", [this] { File("src/a/x.e", ""); }, std::nullopt},
      {"the owner of all", nullptr, PackOwner{0, 0}},
      {"another owner of all", nullptr, PackOwner{0, 1}},
  };
  std::string before = Packed();
  std::set<std::string> seen = {before};
  for (const Change& c : changes) {
    if (c.change) c.change();
    bool read = false;
    PackOptions options;
    options.owner = c.owner;
    const std::string predicted = Predicted(&read, options);
    const std::string packed = Packed(options);
    EXPECT_EQ(predicted, packed) << c.what;
    if (std::string(c.what) == "time") {
      EXPECT_EQ(packed, before) << c.what;
    } else {
      EXPECT_TRUE(seen.insert(packed).second) << c.what;
    }
    before = packed;
  }
}

TEST(WalkOrderTest, ComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"", "a", true},       {"a", "a-b", true},   {"a-b", "a.c", true},
      {"a.c", "a/x", false}, {"a/x", "a.c", true}, {"a", "a/x", true},
      {"a/x", "a/x", false}, {"b", "a/x", false},  {"a/x/y", "a/x.d", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WalkOrderLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace qbk
