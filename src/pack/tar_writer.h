// A tar stream writer: POSIX ustar headers, with a pax extended header in
// front of an entry whose name, link target or numbers do not fit the
// ustar fields. Entry names are written exactly as given (a directory gets
// no trailing "/"), owner and group names stay empty, and the archive ends
// with the standard two zero blocks.
//
// Written here rather than taken from an archive library because the names
// must come out exactly as given, which the usual writers change.
#ifndef QUILLBECK_PACK_TAR_WRITER_H_
#define QUILLBECK_PACK_TAR_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qbk {

// Takes the archive's bytes in order; returns false when the stream is
// refused (the reader went away).
using ArchiveWriter = std::function<bool(const char* data, size_t size)>;

struct TarHeader {
  enum Type : char {
    kRegular = '0',
    kSymlink = '2',
    kCharDevice = '3',
    kBlockDevice = '4',
    kDirectory = '5',
    kFifo = '6',
  };
  std::string name;
  Type type = kRegular;
  uint32_t mode = 0;  // permission bits with set-user-ID, set-group-ID, sticky
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;   // regular files only
  int64_t mtime = 0;  // seconds since the epoch
  std::string link;   // symbolic links only
  uint32_t devmajor = 0;
  uint32_t devminor = 0;
  // The file's capabilities: the raw value of its "security.capability"
  // extended attribute, stored as a "SCHILY.xattr.security.capability" pax
  // record. Empty: none.
  std::string capability;
};

class TarWriter {
 public:
  explicit TarWriter(ArchiveWriter write);
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Ends the entry before (padding what it lacks with zeros, see
  // FinishEntry) and writes the header of the next one.
  Status WriteHeader(const TarHeader& header);
  // Contents of the current entry; bytes beyond its size are refused.
  Status WriteData(const char* data, size_t size);
  // Pads the current entry: zeros for what is missing of its announced
  // size, then to the 512-byte block.
  Status FinishEntry();
  // Finishes the entry and writes the end-of-archive marker.
  Status Close();

  // Whether a write failed because the stream was refused.
  bool refused() const { return refused_; }

 private:
  Status Emit(const char* data, size_t size);
  Status Flush();
  Status Zeros(size_t n);

  ArchiveWriter write_;
  std::string buffer_;
  int64_t left_ = 0;    // bytes of the current entry still expected
  size_t padding_ = 0;  // zeros after the entry's contents
  bool refused_ = false;
  Status failed_;
};

}  // namespace qbk

#endif  // QUILLBECK_PACK_TAR_WRITER_H_
