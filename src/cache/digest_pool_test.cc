#include "cache/digest_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/file_digest.h"
#include "cache/sha256.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;

// Files of sizes from none to a few MiB, each of its own content.
std::vector<std::string> MakeFiles(const std::string& dir, int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    const size_t size = i % 7 == 0 ? (size_t{3} << 20) + i : static_cast<size_t>(i) * 997;
    std::ofstream(path) << std::string(size, static_cast<char>('a' + i % 26));
    paths.push_back(path);
  }
  return paths;
}

int Open(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

uint64_t Size(const std::string& path) { return fs::file_size(path); }

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

// Whatever the threads and however many files wait, each digest is the
// file's own, in the order they were given.
TEST(DigestPoolTest, DigestsComeInTheOrderGiven) {
  ScopedTempDir dir("pool");
  const std::vector<std::string> files = MakeFiles(dir.path(), 40);
  for (size_t threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    DigestPool pool(threads);
    size_t taken = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      pool.Add(Open(files[i]), files[i], Size(files[i]));
      // Taken now and then, so that some wait and some are read by Take.
      while (i % 5 == 4 && taken <= i) {
        std::string hex, want;
        ASSERT_TRUE(pool.Take(&hex).ok());
        int fd = Open(files[taken]);
        ASSERT_TRUE(Sha256OfFd(fd, files[taken], &want).ok());
        close(fd);
        EXPECT_EQ(hex, want) << files[taken];
        ++taken;
      }
    }
    EXPECT_EQ(taken, files.size());
    EXPECT_EQ(pool.Unread(), 0u);
  }
}

// A pool dropped with files given and not taken closes them all and joins
// its threads; a file that cannot be read is its error, in its turn.
TEST(DigestPoolTest, DroppedOrFailingFilesAreClosed) {
  ScopedTempDir dir("pool");
  const std::vector<std::string> files = MakeFiles(dir.path(), 20);
  const size_t before = OpenDescriptors();
  {
    DigestPool pool(4);
    for (const std::string& f : files) pool.Add(Open(f), f, Size(f));
    std::string hex;
    EXPECT_TRUE(pool.Take(&hex).ok());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  {
    DigestPool pool(2);
    pool.Add(Open(files[1]), files[1], Size(files[1]));
    pool.Add(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.path(), 0);
    std::string hex;
    EXPECT_TRUE(pool.Take(&hex).ok());
    Status s = pool.Take(&hex);
    EXPECT_NE(s.message().find("read " + dir.path()), std::string::npos) << s.message();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// An interruption of the taking thread ends the reading of a big file on
// the pool's threads, and Take says so.
TEST(DigestPoolTest, AnInterruptionEndsTheReading) {
  ScopedTempDir dir("pool");
  const std::string big = dir.path() + "/big";
  {
    std::ofstream out(big);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 512; ++i) out << mib;
  }
  for (size_t threads : {0, 2}) {
    SCOPED_TRACE(threads);
    DigestPool pool(threads);
    for (int i = 0; i < 4; ++i) pool.Add(Open(big), big, Size(big));
    RequestInterrupt();
    std::string hex;
    Status s = pool.Take(&hex);
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
  }
}

// The pieces of big files, read on the pool's threads and the taker's, make
// the digest one thread makes, in the order the files were given, beside
// small files and a failing big one.
TEST(DigestPoolTest, BigFilesAreDigestedAsByOneThread) {
  ScopedTempDir dir("pool");
  std::vector<std::string> files;
  std::vector<uint64_t> sizes = {kPiecedSize - 1, kPiecedSize, 3, kPiecedSize + 3 * kPieceSize + 5};
  for (size_t i = 0; i < sizes.size(); ++i) {
    files.push_back(dir.path() + "/f" + std::to_string(i));
    std::ofstream out(files.back());
    for (uint64_t at = 0; at < sizes[i]; at += 4096) {
      // Each piece of its own.
      out << std::string(std::min<uint64_t>(4096, sizes[i] - at),
                         static_cast<char>((at >> 12) * 7 + at / kPieceSize));
    }
  }
  for (size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    DigestPool pool(threads);
    for (const std::string& f : files) pool.Add(Open(f), f, Size(f));
    pool.Add(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.path(), kPiecedSize);
    for (const std::string& f : files) {
      std::string hex, want;
      ASSERT_TRUE(pool.Take(&hex).ok());
      int fd = Open(f);
      ASSERT_TRUE(FileDigestOfFd(fd, f, Size(f), &want).ok());
      close(fd);
      EXPECT_EQ(hex, want) << f;
    }
    std::string hex;
    Status s = pool.Take(&hex);
    EXPECT_NE(s.message().find("read " + dir.path()), std::string::npos) << s.message();
  }
}

// Interrupted once a piece of a big file is read, the pool stops reading
// the rest of it, Take says so, and every file is closed when the pool is
// dropped.
TEST(DigestPoolTest, AnInterruptionEndsTheReadingOfPieces) {
  ScopedTempDir dir("pool");
  const std::string big = dir.path() + "/big";
  constexpr uint64_t kSize = 64 * kPieceSize;  // holes: read fast, from no disk
  { std::ofstream out(big); }
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kSize)), 0);
  const size_t files_before = OpenDescriptors();
  for (size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    std::atomic<size_t> read{0};
    {  // dropped: its threads joined
      DigestPool pool(threads);
      pool.part_read = [&read](const Status& s) {
        if (s.ok() && read++ == 0) RequestInterrupt();
      };
      pool.Add(Open(big), big, kSize);
      pool.Add(Open(big), big, kSize);
      std::string hex;
      Status s = pool.Take(&hex);
      EXPECT_TRUE(s.IsInterrupted()) << s.message();
      ClearInterrupt();
    }
    EXPECT_LT(read.load(), kSize / kPieceSize);
    EXPECT_EQ(OpenDescriptors(), files_before);
  }
}

}  // namespace
}  // namespace qbk
