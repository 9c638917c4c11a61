#include "cache/digest_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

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
    if (!job.read) close(job.fd);
  }
}

void DigestPool::Add(int fd, std::string path, uint64_t size) {
  size_t wake = 0, more = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.emplace_back(fd, std::move(path), size);
    ++unread_;
    // A thread for each part, as far as there are threads.
    const size_t parts = jobs_.back().digest.parts();
    wake = std::min(idle_, parts);
    if (parts > wake) more = std::min(parts - wake, max_threads_ - threads_.size());
  }
  for (; more > 0; --more) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {  // no thread to be had: those there read, or Take
      break;
    }
  }
  if (wake == 1) work_.notify_one();
  if (wake > 1) work_.notify_all();
}

void DigestPool::ReadPart(Job* job, std::unique_lock<std::mutex>* lock,
                          const std::atomic<bool>* stop) {
  const size_t part = job->begun++;
  ++job->reading;
  lock->unlock();
  Status s = job->digest.ReadPart(part, stop);
  if (part_read) part_read(s);
  lock->lock();
  --job->reading;
  if (!s.ok() && job->status.ok()) {
    job->status = std::move(s);
    job->begun = job->digest.parts();  // what is left is not read
  }
  if (job->begun == job->digest.parts() && job->reading == 0) {
    close(job->fd);
    job->read = true;
    --unread_;
  }
}

void DigestPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (next_ < jobs_.size() && jobs_[next_].begun == jobs_[next_].digest.parts()) ++next_;
    if (stop_) return;
    if (next_ == jobs_.size()) {
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    Job* job = &jobs_[next_];  // stays in place: only a read job is taken
    ReadPart(job, &lock, &stop_);
    if (job->read) done_.notify_one();
  }
}

Status DigestPool::Take(std::string* hex) {
  std::unique_lock<std::mutex> lock(mu_);
  Job* job = &jobs_.front();
  while (job->begun < job->digest.parts()) {
    ReadPart(job, &lock, nullptr);  // this thread's interruption counts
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
  if (s.ok()) *hex = job->digest.Finish();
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
