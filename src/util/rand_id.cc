/*
 * Fills a buffer from getrandom and spells its bytes as hexadecimal digits.
 */
#include "util/rand_id.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace qbk {

std::string randomIdentifierOfLength(int length) {
  // Length 9 gives 4 bytes and so 8 digits; zero or less gives an empty identifier.
  size_t n = length > 0 ? static_cast<size_t>(length / 2) : 0;
  std::vector<unsigned char> bytes(n, 0);
  size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked, so the next one continues at `got`.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string randomIdentifier() { return randomIdentifierOfLength(10); }

}  // namespace qbk
