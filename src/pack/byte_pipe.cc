#include "pack/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace qbk {

BytePipe::BytePipe(size_t capacity)
    : ring_(new char[capacity > 0 ? capacity : 1]), capacity_(capacity > 0 ? capacity : 1) {}

bool BytePipe::Write(const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  while (size > 0) {
    writable_.wait(lock, [this] { return reader_closed_ || size_ < capacity_; });
    if (reader_closed_) return false;
    if (writer_closed_) return false;
    size_t tail = (head_ + size_) % capacity_;
    size_t n = std::min({size, capacity_ - size_, capacity_ - tail});
    std::memcpy(ring_.get() + tail, data, n);
    size_ += n;
    data += n;
    size -= n;
    readable_.notify_one();
  }
  return true;
}

void BytePipe::CloseWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_closed_ = true;
  readable_.notify_all();
}

size_t BytePipe::Read(char* buffer, size_t size) {
  if (size == 0) return 0;
  std::unique_lock<std::mutex> lock(mu_);
  readable_.wait(lock, [this] { return reader_closed_ || writer_closed_ || size_ > 0; });
  if (reader_closed_ || size_ == 0) return 0;
  size_t done = 0;
  while (done < size && size_ > 0) {
    size_t n = std::min({size - done, size_, capacity_ - head_});
    std::memcpy(buffer + done, ring_.get() + head_, n);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    done += n;
  }
  writable_.notify_one();
  return done;
}

void BytePipe::CloseReader() {
  std::lock_guard<std::mutex> lock(mu_);
  reader_closed_ = true;
  size_ = 0;
  writable_.notify_all();
  readable_.notify_all();
}

}  // namespace qbk
