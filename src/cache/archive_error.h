// What libarchive says of its last failure, for a message: never null, so
// that a failure it kept no words for (a write callback that failed, a
// read callback that ended early) still reads as the system's error.
#ifndef QUILLBECK_CACHE_ARCHIVE_ERROR_H_
#define QUILLBECK_CACHE_ARCHIVE_ERROR_H_

#include <archive.h>

#include <cerrno>
#include <string>

#include "util/strings.h"

namespace qbk {

// The words of the last failure of `a`; else the system's error it kept;
// else that of EIO.
inline std::string ArchiveErrorText(struct archive* a) {
  const char* why = archive_error_string(a);
  if (why != nullptr) return why;
  return ErrnoText(archive_errno(a) != 0 ? archive_errno(a) : EIO);
}

}  // namespace qbk

#endif  // QUILLBECK_CACHE_ARCHIVE_ERROR_H_
