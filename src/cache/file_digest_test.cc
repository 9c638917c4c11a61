#include "cache/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "cache/sha256.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Bytes that repeat nowhere a piece apart: a piece read at the wrong place
// has another digest.
const std::string& Bytes() {
  static const std::string bytes = [] {
    std::string b(kPiecedSize + 2 * kPieceSize + 1, '\0');
    uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

// The digest the header describes for `bytes` read from a file whose
// status said `size` bytes, made here from the text.
std::string Expected(std::string_view bytes, uint64_t size, bool changed = false) {
  if (size < kPiecedSize) return Sha256Hex(bytes);
  std::string text = "quillbeck pieces 1 " + std::to_string(size) + " 8388608\n";
  // A piece for each of `size`: of what was there to be read.
  for (uint64_t at = 0; at < size; at += kPieceSize) {
    text += Sha256Hex(bytes.substr(std::min<uint64_t>(at, bytes.size()), kPieceSize)) + "\n";
  }
  if (changed) text += "changed\n";
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha512_256(), nullptr);
  return Sha256HexOf(digest);
}

class FileDigestTest : public ::testing::Test {
 protected:
  // Writes the first `size` bytes of Bytes() as the file `path_`, and opens it.
  int Put(uint64_t size) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(Bytes().data(), static_cast<std::streamsize>(size));
    return open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }

  ScopedTempDir dir_{"file-digest"};
  const std::string path_ = dir_.path() + "/file";
};

// Below the size from which a file is read in pieces, its digest is its
// bytes'; from it, the text's: at and around each edge, read in order or
// each part on its own, last first.
TEST_F(FileDigestTest, AFileIsDigestedWholeOrInPieces) {
  for (uint64_t size :
       {uint64_t{0}, uint64_t{1}, kPieceSize - 1, kPieceSize, kPieceSize + 1, kPiecedSize - 1,
        kPiecedSize, kPiecedSize + 1, kPiecedSize + kPieceSize, kPiecedSize + 2 * kPieceSize + 1}) {
    SCOPED_TRACE(size);
    const std::string want = Expected(std::string_view(Bytes()).substr(0, size), size);
    int fd = Put(size);
    ASSERT_GE(fd, 0);
    std::string in_order;
    ASSERT_TRUE(FileDigestOfFd(fd, path_, size, &in_order).ok());
    EXPECT_EQ(in_order, want);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    FileDigest parts(fd, path_, size);
    EXPECT_EQ(parts.parts(), size < kPiecedSize ? 1 : (size + kPieceSize - 1) / kPieceSize);
    for (size_t i = parts.parts(); i-- > 0;) ASSERT_TRUE(parts.ReadPart(i).ok());
    EXPECT_EQ(parts.Finish(), want);
    close(fd);
  }
}

// A small file may hold any bytes, a big file's text among them: its
// digest is still not the big file's.
TEST_F(FileDigestTest, NoSmallFileHasABigFilesDigest) {
  int fd = Put(kPiecedSize);
  ASSERT_GE(fd, 0);
  std::string big;
  ASSERT_TRUE(FileDigestOfFd(fd, path_, kPiecedSize, &big).ok());
  close(fd);
  std::string text = "quillbeck pieces 1 " + std::to_string(kPiecedSize) + " 8388608\n";
  for (uint64_t at = 0; at < kPiecedSize; at += kPieceSize) {
    text += Sha256Hex(std::string_view(Bytes()).substr(at, kPieceSize)) + "\n";
  }
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string small;
  ASSERT_TRUE(FileDigestOfFd(fd, path_, text.size(), &small).ok());
  close(fd);
  EXPECT_NE(small, big);
}

// A big file that does not hold what its status said, before or while it
// is read, has a digest no file that stood still has.
TEST_F(FileDigestTest, AFileThatChangesSizeIsSaidToHaveChanged) {
  constexpr uint64_t kSize = kPiecedSize + kPieceSize + 5;
  const std::string_view bytes = std::string_view(Bytes()).substr(0, kSize);
  struct Case {
    const char* name;
    uint64_t said;                    // the size its status said
    std::function<void()> after_one;  // done once the first part was read
    std::string_view read;            // what is then read
  } cases[] = {
      {"grew before", kSize - 1, [] {}, bytes.substr(0, kSize - 1)},
      {"shrank before", kSize + 1, [] {}, bytes},
      {"grew while read", kSize,
       [&] { std::ofstream(path_, std::ios::binary | std::ios::app) << "more"; }, bytes},
      {"shrank while read", kSize, [&] { ASSERT_EQ(truncate(path_.c_str(), kSize - 9), 0); },
       bytes.substr(0, kSize - 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Put(kSize);
    ASSERT_GE(fd, 0);
    FileDigest digest(fd, path_, c.said);
    ASSERT_TRUE(digest.ReadPart(0).ok());
    c.after_one();
    for (size_t i = 1; i < digest.parts(); ++i) ASSERT_TRUE(digest.ReadPart(i).ok());
    close(fd);
    const std::string got = digest.Finish();
    EXPECT_EQ(got, Expected(c.read, c.said, true));
    EXPECT_NE(got, Expected(c.read, c.read.size()));
  }
}

// A piece that cannot be read fails as a file read whole does; a stop, or
// an interruption, ends the reading.
TEST_F(FileDigestTest, FailuresAreAFileReadWhole) {
  const int dir_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::string whole, pieces;
  const Status want = Sha256OfFd(dir_fd, dir_.path(), &whole);
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(want.message().rfind("read " + dir_.path() + ": ", 0), 0u) << want.message();
  Status s = FileDigestOfFd(dir_fd, dir_.path(), kPiecedSize, &pieces);
  EXPECT_EQ(s.message(), want.message());
  close(dir_fd);

  int fd = Put(kPiecedSize);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(FileDigestOfFd(fd, path_, kPiecedSize, &pieces, &stop).IsInterrupted());
  RequestInterrupt();
  s = FileDigestOfFd(fd, path_, kPiecedSize, &pieces);
  ClearInterrupt();
  EXPECT_TRUE(s.IsInterrupted()) << s.message();
  close(fd);
}

}  // namespace
}  // namespace qbk
