// For tests: a minimal ustar archive of regular files, built in memory.
#ifndef QUILLBECK_TESTS_TAR_OF_H_
#define QUILLBECK_TESTS_TAR_OF_H_

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_client.h"

namespace qbk {

// Gives each file a zeroed 512-byte header and its data, padded to a whole block, and ends the
// archive with two zero blocks. StringSource can then feed such bytes to code that reads a
// StreamSource. A name is cut at 99 bytes.
inline std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, data] : files) {
    char h[512];
    memset(h, 0, sizeof(h));
    snprintf(h, 100, "%s", name.c_str());
    snprintf(h + 100, 8, "%07o", 0644);
    snprintf(h + 108, 8, "%07o", 0);
    snprintf(h + 116, 8, "%07o", 0);
    snprintf(h + 124, 12, "%011zo", data.size());
    snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    // The checksum counts its own field as spaces, so this comes after the other fields are set
    // and before the sum.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof(h));
    out += data;
    // 5 bytes of data get 507 of padding; 512 get none, by the outer modulo.
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// Serves a string in small pieces, like a packer would.
class StringSource : public StreamSource {
 public:
  explicit StringSource(std::string data, size_t piece = 1000, ssize_t fail_at = -1)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
  ssize_t Read(char* buffer, size_t size) override {
    // Checked between pieces only: with fail_at 1500 and pieces of 1000, the third read fails.
    if (fail_at_ >= 0 && off_ >= static_cast<size_t>(fail_at_)) return -1;
    size_t n = std::min({size, piece_, data_.size() - off_});
    memcpy(buffer, data_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string data_;
  size_t piece_;
  ssize_t fail_at_;
  size_t off_ = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_TAR_OF_H_
