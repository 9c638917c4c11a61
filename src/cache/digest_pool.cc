#include "cache/digest_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "cache/sha256.h"
#include "util/interrupt.h"

namespace qbk {

DigestPool::DigestPool(size_t threads) : max_threads_(threads) {}

DigestPool::~DigestPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (Job& job : jobs_) {
    if (!job.begun) close(job.fd);
  }
}

void DigestPool::Add(int fd, std::string path) {
  bool wake = false, more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({fd, std::move(path)});
    ++unread_;
    wake = idle_ > 0;
    more = !wake && threads_.size() < max_threads_;
  }
  if (more) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {  // no thread to be had: those there read, or Take
    }
  }
  if (wake) work_.notify_one();
}

void DigestPool::Read(Job* job, std::unique_lock<std::mutex>* lock, const std::atomic<bool>* stop) {
  lock->unlock();
  std::string hex;
  Status s = Sha256OfFd(job->fd, job->path, &hex, stop);
  close(job->fd);
  lock->lock();
  job->status = std::move(s);
  job->hex = std::move(hex);
  job->read = true;
  --unread_;
}

void DigestPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (next_ < jobs_.size() && jobs_[next_].begun) ++next_;
    if (stop_) return;
    if (next_ == jobs_.size()) {
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    Job* job = &jobs_[next_++];  // stays in place: only a read job is taken
    job->begun = true;
    Read(job, &lock, &stop_);
    done_.notify_one();
  }
}

Status DigestPool::Take(std::string* hex) {
  std::unique_lock<std::mutex> lock(mu_);
  Job* job = &jobs_.front();
  if (!job->begun) {
    job->begun = true;
    Read(job, &lock, nullptr);  // this thread's interruption counts
  }
  // The pool's threads are told of this thread's interruption (a signal
  // cannot wake the wait): they end what they read, and drop the rest.
  constexpr std::chrono::milliseconds kLookAgain(50);
  while (!job->read) {
    if (InterruptRequested()) stop_ = true;
    done_.wait_for(lock, kLookAgain);
  }
  Status s = std::move(job->status);
  if (s.ok() && InterruptRequested()) s = Status::Interrupted();
  *hex = std::move(job->hex);
  jobs_.pop_front();
  if (next_ > 0) --next_;
  return s;
}

bool DigestPool::OldestRead() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.front().read;
}

size_t DigestPool::Unread() {
  std::lock_guard<std::mutex> lock(mu_);
  return unread_;
}

size_t DigestPool::ThreadsFor(size_t most) {
  cpu_set_t set;
  long n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  return std::min(most, static_cast<size_t>(std::max(n, 1L)));
}

}  // namespace qbk
