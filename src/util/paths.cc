/*
 * Resolves a path as text by pushing its parts on a stack that ".." pops; JoinPath passes its
 * non-empty results through the same cleaning.
 */
#include "util/paths.h"

#include <string_view>
#include <vector>

namespace qbk {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Views into `path`: a deep path (a packed tree's) costs no string per
  // part.
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." cancels a named part but not a kept "..", so "a/../.." gives "..". At the root it
      // is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Two empty parts stay empty, where CleanPath alone would give ".".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // Doubled slashes vanish in the cleaning, so a rooted `b` still lands below `a`.
  return CleanPath(a + "/" + b);
}

}  // namespace qbk
