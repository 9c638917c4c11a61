// Small text helpers shared by the subsystems.
#ifndef QUILLBECK_UTIL_STRINGS_H_
#define QUILLBECK_UTIL_STRINGS_H_

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace qbk {

// printf-style formatting into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VStringPrintf(const char* format, va_list args);

// `text` in double quotes with escapes, as a %q verb shows it: printable
// characters stay as they are, quotes and backslashes are escaped, control
// and other non-printable characters become \a \b \f \n \r \t \v, \xHH (bytes
// that are not UTF-8, and ASCII controls) or \uHHHH / \UHHHHHHHH.
std::string Quote(std::string_view text);

// `text` for a place in a log line (between brackets, say) where it came
// from a file or the environment: as it is when every character of it is
// printable, else Quote(text), so that no line feed, escape sequence or
// invalid byte reaches the log or the terminal as it was.
std::string ForLog(std::string_view text);

// `text` for matching with UTF-8 patterns: when it is not valid UTF-8, a
// copy in *scratch in which each byte that begins no valid sequence is
// U+FFFD, the replacement character; otherwise `text` itself.
std::string_view ValidUtf8(std::string_view text, std::string* scratch);

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn `a` into `b`, ignoring ASCII case.
size_t EditDistance(std::string_view a, std::string_view b);

// Of `candidates`, the one closest to `word` by EditDistance, when it is
// close: no edit (but case) for words of one or two characters, one for up
// to five, two for longer ones. Empty when none is.
std::string Closest(std::string_view word, const std::vector<std::string>& candidates);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// The system's error text for errno value `err` in the usual lower-case form
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace qbk

#endif  // QUILLBECK_UTIL_STRINGS_H_
