#include "util/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qbk {
namespace {

// The length of the UTF-8 sequence of White_Space character at text[i], or
// 0 if there is none.
size_t SpaceAt(std::string_view t, size_t i) {
  unsigned char c = t[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < t.size()) {
    unsigned char d = t[i + 1];
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (c == 0xE1 && i + 2 < t.size()) {
    return static_cast<unsigned char>(t[i + 1]) == 0x9A &&
                   static_cast<unsigned char>(t[i + 2]) == 0x80
               ? 3
               : 0;  // U+1680
  }
  if (c == 0xE2 && i + 2 < t.size()) {
    unsigned char d = t[i + 1], e = t[i + 2];
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c == 0xE3 && i + 2 < t.size()) {
    return static_cast<unsigned char>(t[i + 1]) == 0x80 &&
                   static_cast<unsigned char>(t[i + 2]) == 0x80
               ? 3
               : 0;  // U+3000
  }
  return 0;
}

// Whether a White_Space character ends at text[end-1]; its length or 0.
size_t SpaceBefore(std::string_view t, size_t end) {
  for (size_t len : {1, 2, 3}) {
    if (end >= len && SpaceAt(t, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = SpaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

void LineBuffer::Append(std::string_view bytes) {
  if (size_ + bytes.size() > capacity_) {
    size_t want = std::max(size_ + bytes.size(), capacity_ < 4096 ? 4096 : capacity_ * 2);
    char* grown = static_cast<char*>(std::realloc(data_, want));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = want;
  }
  memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void LineBuffer::Clear() {
  size_ = 0;
  if (capacity_ > (1u << 20)) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

}  // namespace qbk
