#include "cache/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

void Sha256::Digest(unsigned char (&out)[32]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
}

std::string Sha256::HexDigest() {
  unsigned char digest[32];
  Digest(digest);
  return Sha256HexOf(digest);
}

std::string Sha256HexOf(const unsigned char (&digest)[32]) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

Status Sha256OfFd(int fd, const std::string& path, std::string* hex,
                  const std::atomic<bool>* stop) {
  Sha256 h;
  // Small enough for the stacks of a pool's threads to stay small: reading more at
  // a time is no faster.
  char buf[16 * 1024];
  for (;;) {
    // A big file takes a while: an interruption is honoured while reading.
    if (stop != nullptr ? stop->load() : InterruptRequested()) return Status::Interrupted();
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path.c_str(), ErrnoText(errno).c_str());
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  *hex = h.HexDigest();
  return Status::OK();
}

}  // namespace qbk
