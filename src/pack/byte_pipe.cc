#include "pack/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace qbk {

BytePipe::BytePipe(size_t capacity)
    : ring_(new char[capacity > 0 ? capacity : 1]),
      capacity_(capacity > 0 ? capacity : 1),
      batch_(std::max<size_t>(capacity_ / 2, 1)) {}

bool BytePipe::Write(const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  while (size > 0) {
    // Waits for room for a batch (or all that is left), not for one byte: a
    // writer woken for every read would take turns with the reader a few
    // bytes at a time.
    const size_t want = std::min(size, batch_);
    if (!reader_closed_ && capacity_ - size_ < want) {
      writer_wants_ = want;
      writable_.wait(lock, [&] { return reader_closed_ || capacity_ - size_ >= want; });
      writer_wants_ = 0;
    }
    if (reader_closed_ || writer_closed_) return false;
    size_t tail = (head_ + size_) % capacity_;
    size_t n = std::min({size, capacity_ - size_, capacity_ - tail});
    std::memcpy(ring_.get() + tail, data, n);
    size_ += n;
    data += n;
    size -= n;
    if (reader_wants_ != 0 && size_ >= reader_wants_) readable_.notify_one();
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
  // Likewise waits for a batch, or the end of the stream.
  const size_t want = std::min(size, batch_);
  if (!reader_closed_ && !writer_closed_ && size_ < want) {
    reader_wants_ = want;
    readable_.wait(lock, [&] { return reader_closed_ || writer_closed_ || size_ >= want; });
    reader_wants_ = 0;
  }
  if (reader_closed_ || size_ == 0) return 0;
  size_t done = 0;
  while (done < size && size_ > 0) {
    size_t n = std::min({size - done, size_, capacity_ - head_});
    std::memcpy(buffer + done, ring_.get() + head_, n);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    done += n;
  }
  if (writer_wants_ != 0 && capacity_ - size_ >= writer_wants_) writable_.notify_one();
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
