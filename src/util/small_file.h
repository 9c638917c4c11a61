// Reading a small file that a user keeps (a settings file) whole, without
// ever blocking on it: a named pipe, a device or a directory in its place
// is refused without being read, and so is a file larger than a bound.
#ifndef QUILLBECK_UTIL_SMALL_FILE_H_
#define QUILLBECK_UTIL_SMALL_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qbk {

enum class SmallFile {
  kRead,        // *text holds the whole file
  kMissing,     // there is no file at the path
  kUnreadable,  // *why says why: "it is a directory", "it is not a regular file",
                // or the system's error
  kTooLarge,    // larger than the bound; *why says so ("it is larger than 16 MiB")
};

// Reads the regular file `path`, of at most `limit` bytes, into *text. It is
// opened without blocking and looked at before anything is read.
SmallFile ReadSmallFile(const std::string& path, size_t limit, std::string* text, std::string* why);

// Whether JSON `text` nests arrays and objects deeper than `limit` levels.
// Brackets inside strings do not count. Linear in the length of `text`, and
// needs no valid JSON: a text that fails to parse may still be too deep.
bool JsonNestsDeeperThan(std::string_view text, int limit);

}  // namespace qbk

#endif  // QUILLBECK_UTIL_SMALL_FILE_H_
