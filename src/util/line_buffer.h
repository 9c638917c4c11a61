// Text helpers for reading streams line by line: a growing buffer for the
// line being read, and the trimming of white space around a line.
#ifndef QUILLBECK_UTIL_LINE_BUFFER_H_
#define QUILLBECK_UTIL_LINE_BUFFER_H_

#include <cstdlib>
#include <string>
#include <string_view>

namespace qbk {

// Removes leading and trailing Unicode white space (blank, tab, line feed,
// vertical tab, form feed, carriage return, U+0085, U+00A0 and the other
// White_Space characters).
std::string_view TrimSpace(std::string_view text);

// A growing byte buffer for the line being read. It grows with realloc, so
// a long line is moved by the system's page remapping instead of copied, and
// the memory in use stays about one line's worth.
class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer() { std::free(data_); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void Append(std::string_view bytes);
  std::string_view view() const { return std::string_view(data_, size_); }
  bool empty() const { return size_ == 0; }
  // Empties the buffer; a large one is given back.
  void Clear();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A line of any length summed up in bounded memory: its first bytes and its
// size, both as they are and as TrimSpace would trim the whole line. For
// lines that only need to be shown in part; the results are exactly those of
// holding the whole line, also for white space split between appends.
class BoundedLine {
 public:
  // Holds about `hold_bytes` of the line at most, and keeps the first
  // `head_bytes` (head_bytes <= hold_bytes).
  explicit BoundedLine(size_t hold_bytes = 64 * 1024, size_t head_bytes = 4096);

  void Append(std::string_view bytes);
  // Whether nothing was appended since the last Clear.
  bool empty() const { return !appended_; }

  // The trimmed line: its first min(head_bytes, size) bytes, or all of it
  // while the line fits in hold_bytes; and its size.
  std::string_view TrimmedHead() const;
  size_t TrimmedSize() const;
  // The line untrimmed: its first min(head_bytes, size) bytes and its size.
  std::string_view RawHead() const { return raw_head_; }
  size_t RawSize() const { return raw_size_; }
  // The bytes held now.
  size_t held() const { return raw_head_.size() + buf_.size() + trimmed_head_.size(); }

  void Clear();

 private:
  // Lets go of the bytes whose part in the trimmed line is settled.
  void Settle();

  const size_t hold_;
  const size_t head_;
  bool appended_ = false;
  std::string raw_head_;
  size_t raw_size_ = 0;
  // Until the line outgrows hold_: the line without its leading white
  // space. After: the bytes that may yet turn out to be trailing white space.
  std::string buf_;
  bool overflowed_ = false;
  std::string trimmed_head_;  // after overflow: the trimmed line's first bytes
  size_t settled_ = 0;        // after overflow: trimmed-line bytes before buf_
  size_t pending_space_ = 0;  // after overflow: white space let go before buf_
};

}  // namespace qbk

#endif  // QUILLBECK_UTIL_LINE_BUFFER_H_
