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

// The length of the leading white space of `t`.
size_t LeadingSpace(std::string_view t) {
  size_t begin = 0;
  while (begin < t.size()) {
    size_t n = SpaceAt(t, begin);
    if (n == 0) break;
    begin += n;
  }
  return begin;
}

// Where the trailing white space of `t` begins, scanning back no further
// than `begin`.
size_t TrailingSpaceStart(std::string_view t, size_t begin = 0) {
  size_t end = t.size();
  while (end > begin) {
    size_t n = SpaceBefore(t, end);
    if (n == 0) break;
    end -= n;
  }
  return end;
}

// The length of the bytes at the end of `t` that may begin a white space
// character still to be completed: a lead byte of one, and its first
// continuation byte.
size_t OpenSpacePrefix(std::string_view t) {
  auto lead = [](unsigned char c) { return c == 0xC2 || (c >= 0xE1 && c <= 0xE3); };
  size_t n = t.size();
  if (n >= 1 && lead(t[n - 1])) return 1;
  if (n >= 2 && static_cast<unsigned char>(t[n - 2]) >= 0xE1 &&
      static_cast<unsigned char>(t[n - 2]) <= 0xE3 &&
      (static_cast<unsigned char>(t[n - 1]) & 0xC0) == 0x80) {
    return 2;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = LeadingSpace(text);
  return text.substr(begin, TrailingSpaceStart(text, begin) - begin);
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

BoundedLine::BoundedLine(size_t hold_bytes, size_t head_bytes)
    : hold_(hold_bytes), head_(head_bytes) {}

void BoundedLine::Append(std::string_view bytes) {
  appended_ = true;
  raw_size_ += bytes.size();
  if (raw_head_.size() < head_) {
    raw_head_.append(bytes.substr(0, head_ - raw_head_.size()));
  }
  buf_.append(bytes);
  if (buf_.size() > hold_) Settle();
}

// Before the overflow, buf_ starts where the trimmed line starts, once its
// leading white space is dropped. After it, every byte before buf_ has its
// place: either in the trimmed line (settled_) or in a run of white space
// (pending_space_) that belongs to the line only if something other than
// white space follows. buf_ always starts at a character boundary, so the
// scans below see in it what they would see in the whole line.
void BoundedLine::Settle() {
  if (!overflowed_) {
    buf_.erase(0, LeadingSpace(buf_));
    if (buf_.size() <= hold_) return;
    overflowed_ = true;
    trimmed_head_.assign(buf_, 0, head_);
  }
  // The bytes that may still become the start of a white space character
  // stay, and so does the white space before them.
  size_t open = OpenSpacePrefix(buf_);
  size_t end = TrailingSpaceStart(std::string_view(buf_).substr(0, buf_.size() - open));
  if (end > 0) {
    settled_ += pending_space_ + end;
    pending_space_ = 0;
  } else {
    end = buf_.size() - open;  // all white space up to the open bytes
    pending_space_ += end;
  }
  buf_.erase(0, end);
}

std::string_view BoundedLine::TrimmedHead() const {
  if (!overflowed_) return TrimSpace(buf_);
  return std::string_view(trimmed_head_).substr(0, TrimmedSize());
}

size_t BoundedLine::TrimmedSize() const {
  if (!overflowed_) return TrimSpace(buf_).size();
  size_t end = TrailingSpaceStart(buf_);
  return end == 0 ? settled_ : settled_ + pending_space_ + end;
}

void BoundedLine::Clear() {
  appended_ = false;
  raw_head_.clear();
  raw_size_ = 0;
  buf_.clear();
  overflowed_ = false;
  trimmed_head_.clear();
  settled_ = pending_space_ = 0;
  if (buf_.capacity() > 2 * hold_) buf_.shrink_to_fit();
}

}  // namespace qbk
