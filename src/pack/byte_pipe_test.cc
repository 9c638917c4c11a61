/*
 * Drives a BytePipe with a writer on its own thread and the test's thread as reader, checking byte
 * order, batch sizes and release of a blocked writer. The last test needs no second thread, as its
 * few bytes fit the pipe.
 */
#include "pack/byte_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qbk {
namespace {

// The i / 13 term stretches the repeat from 26 bytes to 169, which divides none of the larger
// capacities, so data off by a whole turn of the ring shows up.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(BytePipeTest, CarriesEveryByteInOrderAcrossThreads) {
  // Writes larger than the ring are covered too: 65536 bytes into 4096 go in piecemeal within one
  // call.
  struct Case {
    size_t capacity;
    size_t total;
    size_t write_size;
    size_t read_size;
  } cases[] = {
      {1, 1000, 7, 3},
      {16, 100000, 5, 64},
      {4096, 1 << 20, 65536, 1000},
      {1 << 18, 3 << 20, 100, 1 << 16},
  };
  for (const Case& c : cases) {
    BytePipe pipe(c.capacity);
    const std::string data = Pattern(c.total);
    std::thread writer([&] {
      for (size_t i = 0; i < data.size(); i += c.write_size) {
        ASSERT_TRUE(pipe.Write(data.data() + i, std::min(c.write_size, data.size() - i)));
      }
      // Without this the read loop below would wait forever once the pipe is drained.
      pipe.CloseWriter();
    });
    std::string got;
    std::string buf(c.read_size, '\0');
    while (size_t n = pipe.Read(buf.data(), buf.size())) got.append(buf.data(), n);
    writer.join();
    EXPECT_EQ(got, data) << c.capacity << " " << c.write_size << " " << c.read_size;
  }
}

TEST(BytePipeTest, AReaderIsHandedABatchNotWhatTrickledIn) {
  // A writer of one byte at a time: each read but those at the end gets
  // half the capacity, or all it asked for when that is less.
  struct Case {
    size_t capacity;
    size_t read_size;
    // The lesser of read_size and half the capacity; for capacity 1 the half rounds to 0 and the
    // pipe raises it to 1.
    size_t least;
  } cases[] = {
      {64, 100, 32},
      {64, 10, 10},
      {1, 8, 1},
      {4096, 65536, 2048},
  };
  for (const Case& c : cases) {
    BytePipe pipe(c.capacity);
    const std::string data = Pattern(20000);
    std::thread writer([&] {
      for (char b : data) ASSERT_TRUE(pipe.Write(&b, 1));
      pipe.CloseWriter();
    });
    std::string got;
    std::vector<size_t> sizes;
    std::string buf(c.read_size, '\0');
    while (size_t n = pipe.Read(buf.data(), buf.size())) {
      got.append(buf.data(), n);
      sizes.push_back(n);
    }
    writer.join();
    EXPECT_EQ(got, data) << c.capacity;
    // Only the last read may be smaller: what was left when the writer
    // closed.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], c.least) << c.capacity << " " << c.read_size << " read " << i;
    }
  }
}

TEST(BytePipeTest, AReaderThatStopsReleasesAWaitingWriter) {
  // At most 5000 bytes are read and 64 held, far short of the million offered, so the writer must
  // meet the closed end.
  for (size_t read_before_stop : {size_t{0}, size_t{1}, size_t{5000}}) {
    BytePipe pipe(64);
    // A plain bool is enough: this thread looks at it only after join().
    bool wrote_all = true;
    std::thread writer([&] {
      std::string chunk(1000, 'x');
      for (int i = 0; i < 1000 && wrote_all; ++i)
        wrote_all = pipe.Write(chunk.data(), chunk.size());
      pipe.CloseWriter();
    });
    size_t got = 0;
    char buf[100];
    while (got < read_before_stop) {
      size_t n = pipe.Read(buf, std::min(sizeof(buf), read_before_stop - got));
      ASSERT_GT(n, 0u);
      got += n;
    }
    pipe.CloseReader();
    writer.join();  // never hangs: the pending write fails
    EXPECT_FALSE(wrote_all);
    // CloseReader() drops the bytes still held, so nothing is left to read.
    EXPECT_EQ(pipe.Read(buf, sizeof(buf)), 0u);
  }
}

TEST(BytePipeTest, TheReaderSeesTheEndAfterTheLastBytes) {
  BytePipe pipe(8);
  ASSERT_TRUE(pipe.Write("abc", 3));
  // Three bytes are less than the batch of 4, so without the close the first read would wait.
  pipe.CloseWriter();
  char buf[8];
  ASSERT_EQ(pipe.Read(buf, sizeof(buf)), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(pipe.Read(buf, sizeof(buf)), 0u);
  EXPECT_EQ(pipe.Read(buf, sizeof(buf)), 0u);
}

}  // namespace
}  // namespace qbk
