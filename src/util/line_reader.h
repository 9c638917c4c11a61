// Reads a file line by line: lines end at a line feed, a carriage return
// right before it is dropped, and a last line without a line feed counts. A
// line may be up to a given length (by default 64 KiB, its line feed
// included); a longer one stops the reader with an error.
#ifndef QUILLBECK_UTIL_LINE_READER_H_
#define QUILLBECK_UTIL_LINE_READER_H_

#include <cstdio>
#include <string>

#include "util/status.h"

namespace qbk {

constexpr size_t kMaxLineBytes = 65536;

class LineReader {
 public:
  // Reads from `file`, which must stay open while the reader is used; the
  // reader does not close it. `path` names the file in error messages.
  // Lines may be up to `max_line_bytes` long, the line feed included; 0
  // lets them be of any length.
  LineReader(FILE* file, std::string path, size_t max_line_bytes = kMaxLineBytes)
      : file_(file), path_(std::move(path)), max_line_bytes_(max_line_bytes) {}

  // Stores the next line in *line and returns true; returns false at the end
  // of the file or after an error (see status()).
  bool Next(std::string* line);

  // OK, or why reading stopped ("read PATH: is a directory", an over-long
  // line).
  const Status& status() const { return status_; }

 private:
  FILE* file_;
  std::string path_;
  size_t max_line_bytes_;
  Status status_;
  bool done_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_UTIL_LINE_READER_H_
