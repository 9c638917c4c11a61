#include "util/line_reader.h"

#include <cerrno>

#include "util/strings.h"

namespace qbk {

bool LineReader::Next(std::string* line) {
  if (done_) return false;
  line->clear();
  for (;;) {
    int c = getc_unlocked(file_);
    if (c == EOF) {
      done_ = true;
      if (ferror(file_)) {
        status_ = Errorf("read %s: %s", path_.c_str(), ErrnoText(errno).c_str());
        return false;
      }
      break;
    }
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    // The line, its line feed still to come, must leave room for it.
    if (max_line_bytes_ != 0 && line->size() + 1 >= max_line_bytes_) {
      done_ = true;
      status_ = Errorf("read %s: line longer than %zu bytes", path_.c_str(), max_line_bytes_);
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
  // End of file: a last line without a line feed.
  if (line->empty()) return false;
  if (line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace qbk
