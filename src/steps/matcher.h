// The patterns a run step expects in its output, in RE2 syntax, behind a
// type of our own: no header that holds a run step needs RE2's.
#ifndef QUILLBECK_STEPS_MATCHER_H_
#define QUILLBECK_STEPS_MATCHER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qbk {

// A compiled pattern, or none. Copies share the compiled form, which never
// changes; any thread may match with it.
class Matcher {
 public:
  // None.
  Matcher() = default;
  Matcher(std::nullptr_t) {}  // NOLINT: none, as in `Matcher m = nullptr`

  explicit operator bool() const { return re_ != nullptr; }
  bool operator==(std::nullptr_t) const { return re_ == nullptr; }
  // The pattern as written; "" for none.
  const std::string& pattern() const { return source_; }
  // Whether some part of `text` (UTF-8) matches; false for none.
  bool PartialMatch(std::string_view text) const;

 private:
  friend Matcher CompileMatcher(const std::string& pattern, std::string* error);
  std::shared_ptr<const re2::RE2> re_;
  std::string source_;
};

// Compiles `pattern` in RE2 syntax, the whole of it (a NUL byte included).
// On failure returns none and stores the compiler's message in *error.
Matcher CompileMatcher(const std::string& pattern, std::string* error);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_MATCHER_H_
