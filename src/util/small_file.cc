/*
 * Offers two separate checks on input: ReadSmallFile turns a path into the file's bytes or a
 * reason for refusing it, and JsonNestsDeeperThan measures bracket depth without parsing. The
 * reader examines the descriptor it opened and reads from that same one. Once the open succeeds,
 * each outcome is kept in `result` and leads to the single close at the end.
 */
#include "util/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/strings.h"

namespace qbk {

SmallFile ReadSmallFile(const std::string& path, size_t limit, std::string* text,
                        std::string* why) {
  // Cleared first, so that a missing file leaves neither old text nor an old reason behind.
  text->clear();
  why->clear();
  // Non-blocking: the open of a named pipe must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return SmallFile::kMissing;
    *why = ErrnoText(errno);
    return SmallFile::kUnreadable;
  }
  struct stat st;
  SmallFile result = SmallFile::kRead;
  if (fstat(fd, &st) != 0) {
    *why = ErrnoText(errno);
    result = SmallFile::kUnreadable;
  } else if (S_ISDIR(st.st_mode)) {
    *why = "it is a directory";
    result = SmallFile::kUnreadable;
  } else if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    result = SmallFile::kUnreadable;
  }
  // The size is checked again while reading: the file may grow.
  auto too_large = [&] {
    *why = "it is larger than " + std::to_string(limit >> 20) + " MiB";
    text->clear();
    return SmallFile::kTooLarge;
  };
  if (result == SmallFile::kRead && static_cast<uint64_t>(st.st_size) > limit) {
    result = too_large();
  }
  if (result == SmallFile::kRead) {
    text->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = ErrnoText(errno);
        // A partial read must not pass for the file's content.
        text->clear();
        result = SmallFile::kUnreadable;
        break;
      }
      if (n == 0) break;
      // Checked before appending, so *text never exceeds the limit even if the file grew after
      // fstat.
      if (text->size() + static_cast<size_t>(n) > limit) {
        result = too_large();
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return result;
}

bool JsonNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth stays at zero for surplus closers; below zero, they would hide later openings.
      --depth;
    }
  }
  return false;
}

}  // namespace qbk
