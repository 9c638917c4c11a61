// A bounded in-memory byte pipe between two threads: a writer that makes a
// stream and a reader that sends it on. Nothing is written to disk and at
// most `capacity` bytes are held.
//
// Each side waits for a batch, half the capacity (or less where less is
// asked for or left): the reader for that many bytes or the end of the
// stream, the writer for that much room. The two threads then take turns
// at most once a batch.
//
// Either side may close. Closing the writing end lets the reader see the end
// of the stream after the bytes already written. Closing the reading end
// makes every write (also one that is waiting) fail, so a writer is never
// left waiting for a reader that went away.
//
// Thread safety: one writer thread and one reader thread; every member may
// be called from either.
#ifndef QUILLBECK_PACK_BYTE_PIPE_H_
#define QUILLBECK_PACK_BYTE_PIPE_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "engine/engine_client.h"

namespace qbk {

class BytePipe {
 public:
  // The default holds two of the pieces the engine's uploads are sent in.
  explicit BytePipe(size_t capacity = 512 * 1024);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Writes all `size` bytes, waiting while the pipe is full. Returns false
  // when the reading end is (or gets) closed; some bytes may then be lost.
  bool Write(const char* data, size_t size);
  // Closes the writing end; the reader sees the end of the stream after
  // the bytes already written.
  void CloseWriter();

  // Stores up to `size` bytes in `buffer`, waiting until a batch (or
  // `size`, if less) is there or the writing end is closed. Returns their
  // number, or 0 at the end of the stream (the writing end closed and
  // everything read) or after the reading end was closed.
  size_t Read(char* buffer, size_t size);
  // Closes the reading end: pending and later writes fail.
  void CloseReader();

 private:
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::unique_ptr<char[]> ring_;
  const size_t capacity_;
  const size_t batch_;       // what each side waits for at most
  size_t reader_wants_ = 0;  // bytes a waiting reader waits for; 0: none waits
  size_t writer_wants_ = 0;  // room a waiting writer waits for; 0: none waits
  size_t head_ = 0;          // next byte to read
  size_t size_ = 0;          // bytes held
  bool writer_closed_ = false;
  bool reader_closed_ = false;
};

// The reading end of a pipe as the source of an engine upload.
class PipeSource : public StreamSource {
 public:
  explicit PipeSource(BytePipe* pipe) : pipe_(pipe) {}
  ssize_t Read(char* buffer, size_t size) override {
    return static_cast<ssize_t>(pipe_->Read(buffer, size));
  }

 private:
  BytePipe* pipe_;
};

}  // namespace qbk

#endif  // QUILLBECK_PACK_BYTE_PIPE_H_
