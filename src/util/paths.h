// Lexical path handling: nothing here looks at the file system.
#ifndef QUILLBECK_UTIL_PATHS_H_
#define QUILLBECK_UTIL_PATHS_H_

#include <string>

namespace qbk {

// The shortest path equal to `path` by purely lexical processing: repeated
// and trailing slashes removed, "." and ".." resolved ("" becomes ".").
std::string CleanPath(const std::string& path);

// `a` and `b` joined with a slash and cleaned; an empty part is left out.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace qbk

#endif  // QUILLBECK_UTIL_PATHS_H_
