#include "cache/file_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cache/sha256.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The most read at a time, as Sha256OfFd reads: the buffer is on the stack
// of each thread reading a piece (the pool's and the taker's, five at once),
// and reading more at a time is hardly faster.
constexpr size_t kReadSize = 16 << 10;

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr ? stop->load(std::memory_order_relaxed) : InterruptRequested();
}

Status ReadError(const std::string& path, int err) {
  return Errorf("read %s: %s", path.c_str(), ErrnoText(err).c_str());
}

// The SHA-512/256 of `text`, as 64 hex digits. A library that cannot make
// it cannot be run on: every big file would have the same digest.
std::string Sha512_256Hex(const std::string& text) {
  unsigned char digest[32] = {};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512_256(), nullptr) != 1 ||
      size != sizeof digest) {
    fputs("quillbeck: OpenSSL makes no SHA-512/256 digest\n", stderr);
    abort();
  }
  return Sha256HexOf(digest);
}

}  // namespace

FileDigest::FileDigest(int fd, std::string path, uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size), whole_(size < kPiecedSize) {
  if (!whole_) pieces_.resize((size_ + kPieceSize - 1) / kPieceSize);
}

Status FileDigest::ReadPart(size_t i, const std::atomic<bool>* stop) {
  if (whole_) return Sha256OfFd(fd_, path_, &whole_digest_, stop);
  const uint64_t begin = i * kPieceSize;
  const uint64_t end = std::min(size_, begin + kPieceSize);
  Sha256 h;
  char buf[kReadSize];
  bool changed = false;
  for (uint64_t at = begin; at < end;) {
    // A piece takes a while: an interruption is honoured while reading.
    if (Stopped(stop)) return Status::Interrupted();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - at));
    const ssize_t n = pread(fd_, buf, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(path_, errno);
    if (n == 0) {  // it shrank
      changed = true;
      break;
    }
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  if (!changed && i + 1 == pieces_.size()) {  // whether it grew
    ssize_t n;
    do {
      n = pread(fd_, buf, 1, static_cast<off_t>(end));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ReadError(path_, errno);
    changed = n > 0;
  }
  h.Digest(pieces_[i].digest);
  pieces_[i].changed = changed;
  return Status::OK();
}

std::string FileDigest::Finish() const {
  if (whole_) return whole_digest_;
  std::string text =
      "quillbeck pieces 1 " + std::to_string(size_) + " " + std::to_string(kPieceSize) + "\n";
  bool changed = false;
  for (const Piece& p : pieces_) {
    text += Sha256HexOf(p.digest);
    text += '\n';
    changed = changed || p.changed;
  }
  if (changed) text += "changed\n";
  return Sha512_256Hex(text);
}

Status FileDigestOfFd(int fd, const std::string& path, uint64_t size, std::string* hex,
                      const std::atomic<bool>* stop) {
  // Most files are small: read as they always were, with nothing to keep.
  if (size < kPiecedSize) return Sha256OfFd(fd, path, hex, stop);
  FileDigest digest(fd, path, size);
  for (size_t i = 0; i < digest.parts(); ++i) {
    Status s = digest.ReadPart(i, stop);
    if (!s.ok()) return s;
  }
  *hex = digest.Finish();
  return Status::OK();
}

}  // namespace qbk
