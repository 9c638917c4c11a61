// Text helpers for reading streams line by line: a growing buffer for the
// line being read, and the trimming of white space around a line.
#ifndef QUILLBECK_UTIL_LINE_BUFFER_H_
#define QUILLBECK_UTIL_LINE_BUFFER_H_

#include <cstdlib>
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

}  // namespace qbk

#endif  // QUILLBECK_UTIL_LINE_BUFFER_H_
