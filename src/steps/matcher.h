// The patterns a run step expects in its output, in RE2 syntax.
#ifndef QUILLBECK_STEPS_MATCHER_H_
#define QUILLBECK_STEPS_MATCHER_H_

#include <re2/re2.h>

#include <memory>
#include <string>

namespace qbk {

// A compiled pattern; shared between copies of a record, never changed.
using Matcher = std::shared_ptr<const RE2>;

// Compiles `pattern` in RE2 syntax. On failure returns null and stores the
// compiler's message in *error.
Matcher CompileMatcher(const std::string& pattern, std::string* error);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_MATCHER_H_
