/*
 * Compiles RE2 patterns into shareable Matcher values and searches text with them; an empty
 * Matcher matches nothing.
 */
#include "steps/matcher.h"

#include <re2/re2.h>

namespace qbk {

bool Matcher::PartialMatch(std::string_view text) const {
  return re_ != nullptr && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

Matcher CompileMatcher(const std::string& pattern, std::string* error) {
  RE2::Options options;
  // The message goes to *error, so RE2 need not log it too.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    *error = re->error();
    return Matcher();
  }
  Matcher m;
  m.re_ = std::move(re);
  m.source_ = pattern;
  return m;
}

}  // namespace qbk
