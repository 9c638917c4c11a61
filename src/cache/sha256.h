// SHA-256 digests, in lower-case hex, over bytes given piece by piece.
#ifndef QUILLBECK_CACHE_SHA256_H_
#define QUILLBECK_CACHE_SHA256_H_

#include <atomic>
#include <string>
#include <string_view>

#include "util/status.h"

struct evp_md_ctx_st;

namespace qbk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far, as 64 hex digits. Ends the
  // digest: no Update after it.
  std::string HexDigest();
  // The same as its 32 bytes.
  void Digest(unsigned char (&out)[32]);

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// The 32 bytes of a digest as 64 hex digits.
std::string Sha256HexOf(const unsigned char (&digest)[32]);

// The digest of what can be read from `fd` from where it stands to its end
// (a listing's digest of a file is FileDigest's: the same for most files).
// Fails with "read PATH: REASON", or with Status::Interrupted() when the
// run is interrupted while it reads (noticed after each 16 KiB); with
// `stop`, when *stop is set instead: a thread of a pool reads for another,
// whose interruption counts.
Status Sha256OfFd(int fd, const std::string& path, std::string* hex,
                  const std::atomic<bool>* stop = nullptr);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_SHA256_H_
