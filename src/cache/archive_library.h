// libarchive, loaded the first time it is used. Only the step cache reads
// and writes archives with it, so a run that never stores or restores an
// entry does not load it, nor what it brings along (XML, ICU and a
// compression library for each filter): most of a process's memory at
// start-up is the pages of the libraries it loads.
//
// The libarchive functions the program calls are defined in
// archive_library.cc with the signatures of <archive.h>; each loads the
// library on its first call and passes the call on. When it cannot be
// loaded, the `_new` functions return null, every function taking an
// archive returns ARCHIVE_FATAL (or null, or does nothing), and
// archive_error_string names the reason, so callers see a failed archive
// call as they would any other.
//
// Thread safety: the library is loaded once, under a once-flag; the
// functions may be called from any thread, as libarchive's may.
#ifndef QUILLBECK_CACHE_ARCHIVE_LIBRARY_H_
#define QUILLBECK_CACHE_ARCHIVE_LIBRARY_H_

#include <memory>

#include "util/status.h"

namespace qbk {

// The file name the dynamic loader finds libarchive by.
inline constexpr const char* kArchiveLibraryName = "libarchive.so.13";

// One opened copy of a library with every function the program needs
// resolved in it.
class ArchiveLibrary {
 public:
  // Opens `file` (a name the dynamic loader resolves) and resolves the
  // functions. On failure returns an error naming the file and the reason
  // and leaves *out null.
  static Status Open(const char* file, std::unique_ptr<ArchiveLibrary>* out);
  ~ArchiveLibrary();
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

  // The address of the function with this index in archive_library.cc's
  // list, resolved by Open.
  void* Function(int index) const { return functions_[index]; }

  // Why the process's libarchive could not be loaded (empty when it was).
  static const char* LoadError();

 private:
  ArchiveLibrary() = default;
  void* handle_ = nullptr;
  void* functions_[64] = {};
};

// The process's libarchive, loaded on the first call; null when it cannot
// be loaded, and then *error (when given) says why.
const ArchiveLibrary* ProcessArchiveLibrary(const Status** error = nullptr);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_ARCHIVE_LIBRARY_H_
