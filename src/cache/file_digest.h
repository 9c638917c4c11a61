// The digest a listing keeps of a regular file's contents. A file of less
// than kPiecedSize bytes has the SHA-256 of its bytes. A bigger one is read
// in pieces of kPieceSize bytes (the last one shorter), which several
// threads can read at once: its digest is the SHA-512/256 of the text
//
//   "quillbeck pieces 1 SIZE PIECE\n" then, for each piece in order, its
//   SHA-256 and "\n"
//
// with SIZE the file's size and PIECE kPieceSize in decimal, each digest in
// lower-case hex. It is another function than a small file's, so that no
// small file, whose bytes may be any text, has the digest of a big one. A
// file that is not of SIZE bytes when read (it shrank or grew meanwhile)
// has "changed\n" at the end of its text: its digest is no digest of a
// file that stood still.
//
// Only a listing's digests are made so: the digest of a cache entry, or of
// a packed tree, is the SHA-256 of all its bytes (Sha256OfFd).
#ifndef QUILLBECK_CACHE_FILE_DIGEST_H_
#define QUILLBECK_CACHE_FILE_DIGEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace qbk {

inline constexpr uint64_t kPiecedSize = uint64_t{32} << 20;
inline constexpr uint64_t kPieceSize = uint64_t{8} << 20;

// The digest of one file, made in parts that any threads may read, each
// part once and different parts at once: a file of kPiecedSize bytes or
// more has a part for each piece; a smaller one is one part, read whole.
class FileDigest {
 public:
  // The regular file open as `fd` (not owned; it stays open until every
  // part is read), whose status said it holds `size` bytes, read from its
  // start (a smaller one from where it stands); `path` names it in an
  // error.
  FileDigest(int fd, std::string path, uint64_t size);
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  size_t parts() const { return whole_ ? 1 : pieces_.size(); }
  const std::string& path() const { return path_; }

  // Reads the part `i` (< parts()). Fails with "read PATH: REASON", or with
  // Status::Interrupted() when the run is interrupted while it reads
  // (noticed after each 16 KiB at most), or with `stop`, when *stop is set
  // instead: a thread reading for another, whose interruption counts.
  Status ReadPart(size_t i, const std::atomic<bool>* stop = nullptr);

  // Once every part was read: the digest, 64 hex digits.
  std::string Finish() const;

 private:
  struct Piece {
    unsigned char digest[32];
    bool changed = false;  // the file did not hold the bytes it should
  };

  const int fd_;
  const std::string path_;
  const uint64_t size_;
  const bool whole_;  // read as one part
  std::string whole_digest_;
  std::vector<Piece> pieces_;
};

// The digest of the regular file open as `fd`, of `size` bytes as its
// status said, read by this thread: what FileDigest makes. Fails as
// FileDigest::ReadPart.
Status FileDigestOfFd(int fd, const std::string& path, uint64_t size, std::string* hex,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_FILE_DIGEST_H_
