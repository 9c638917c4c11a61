// Digests of open files, read on a few threads of the pool's own and handed
// back in the order the files were given: the many files of a tree are read
// at once while its listing is still made an entry at a time, in order. The
// pieces of a big file (FileDigest) are read on several threads at once.
//
// Thread safety: one thread gives and takes; the pool's threads only read.
// Every thread is joined when the pool is dropped, which stops the reading
// of what is left.
#ifndef QUILLBECK_CACHE_DIGEST_POOL_H_
#define QUILLBECK_CACHE_DIGEST_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_digest.h"
#include "util/status.h"

namespace qbk {

class DigestPool {
 public:
  // At most `threads` threads read, started as they are needed; with none
  // (or none to be had), each file is read by Take.
  explicit DigestPool(size_t threads);
  ~DigestPool();
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;

  // Gives the regular file open as `fd` (owned: closed once read, or when
  // the pool is dropped), whose status said it holds `size` bytes; `path`
  // names it in an error. A file that takes less to read than to hand over
  // is better read by the caller.
  void Add(int fd, std::string path, uint64_t size);

  // The digest of the oldest file given and not yet taken, as
  // FileDigestOfFd makes it (or its error: Status::Interrupted() when the
  // run is interrupted while it is read: the calling thread's interruption,
  // which the pool's threads are told of), waiting until it is read; the
  // parts of it that no thread of the pool has begun are read here. At
  // least one must be given.
  Status Take(std::string* hex);

  // Whether the oldest file given and not yet taken is read (Take would not
  // wait).
  bool OldestRead();

  // How many files were given and are not read yet: each holds its
  // descriptor.
  size_t Unread();

  // How many threads a pool may use on this machine: the processors this
  // process may run on, at most `most`.
  static size_t ThreadsFor(size_t most);

  // Called on the reading thread after each part of a file is read, with
  // how it went, when set: a test's way to act while a file is read. Set
  // before the first Add.
  std::function<void(const Status&)> part_read;

 private:
  struct Job {
    Job(int fd, std::string path, uint64_t size) : fd(fd), digest(fd, std::move(path), size) {}

    int fd;
    FileDigest digest;
    size_t begun = 0;    // parts begun (all of them once one failed)
    size_t reading = 0;  // parts begun and not read
    bool read = false;   // every part begun is read; fd is closed
    Status status{};     // the first failure
  };

  void Work();
  // Reads the next part of `job`, unlocked while it reads, until `stop`
  // (FileDigest::ReadPart's); `lock` holds mu_.
  void ReadPart(Job* job, std::unique_lock<std::mutex>* lock, const std::atomic<bool>* stop);

  const size_t max_threads_;
  std::vector<std::thread> threads_;  // touched by the giving thread only
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable work_;  // a job was given, or the pool stops
  std::condition_variable done_;  // a job was read
  std::deque<Job> jobs_;          // given, not taken, oldest first
  size_t next_ = 0;               // jobs_ before it have every part begun
  size_t idle_ = 0;               // threads waiting for a job
  size_t unread_ = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_DIGEST_POOL_H_
