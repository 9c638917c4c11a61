// For tests: a folder of a test's own under /tmp, made when the object is
// and removed with all it holds when it goes (trees of any depth).
#ifndef QUILLBECK_TESTING_TEMP_DIR_H_
#define QUILLBECK_TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace qbk {

class ScopedTempDir {
 public:
  // Makes /tmp/qbk-NAME-XXXXXX; path() is empty when that failed.
  explicit ScopedTempDir(const std::string& name = "test") {
    std::string tmpl = "/tmp/qbk-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScopedTempDir() {
    // rm walks trees deeper than any recursion here could.
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_TEMP_DIR_H_
