/*
 * Turns headers and contents into 512-byte tar blocks and gathers them in a buffer of up to 64 KiB
 * for the caller's write function. WriteHeader completes the entry before, then sets how many
 * content bytes and padding zeros the new one needs; WriteData counts down the contents, and
 * FinishEntry supplies what remains of both. Close must come last, since it also empties the
 * buffer. After the first refused write, failed_ stops all further output.
 */
#include "pack/tar_writer.h"

#include <algorithm>
#include <cstring>

#include "util/strings.h"

namespace qbk {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kFlushAt = 64 * 1024;
constexpr char kRefused[] = "write archive: the reader of the stream went away";

// Writes `value` as zero-padded octal into `field` of `width` bytes, the
// last of them a NUL. Returns false when it does not fit.
bool Octal(char* field, size_t width, int64_t value) {
  if (value < 0) return false;
  std::string digits = StringPrintf("%llo", static_cast<unsigned long long>(value));
  if (digits.size() > width - 1) return false;
  std::memset(field, '0', width - 1 - digits.size());
  std::memcpy(field + width - 1 - digits.size(), digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

// One pax record: "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
std::string PaxRecord(const std::string& key, const std::string& value) {
  size_t body = key.size() + value.size() + 3;  // blank, "=", line feed
  // The length counts its own digits, so it is raised until it agrees with itself. With a body of
  // 98, len goes 99, 100, 101 and stays there, since three digits and 98 make 101.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// Splits `name` into the ustar prefix and name fields, if it can be.
bool SplitUstar(const std::string& name, std::string* prefix, std::string* rest) {
  if (name.size() <= 100) {
    prefix->clear();
    *rest = name;
    return true;
  }
  // A prefix holds at most 155 bytes, so the search starts at index 155 and goes left, which finds
  // the longest prefix that fits.
  size_t from = std::min<size_t>(name.size() - 1, 155);
  for (size_t i = from + 1; i-- > 0;) {
    if (name[i] != '/') continue;
    // A slash at index 0 would leave an empty prefix and be lost, and one at the end would leave
    // an empty name.
    if (i == 0 || name.size() - i - 1 > 100 || name.size() - i - 1 == 0) continue;
    *prefix = name.substr(0, i);
    *rest = name.substr(i + 1);
    return true;
  }
  return false;
}

void Fill(char* block, const TarHeader& h, const std::string& prefix, const std::string& name,
          char type, int64_t size, std::string* pax) {
  std::memset(block, 0, kBlock);
  std::memcpy(block, name.data(), std::min<size_t>(name.size(), 100));
  // Writes a numeric field; a value that does not fit becomes 0 there and goes in full into a pax
  // record, if the caller collects them.
  auto number = [&](size_t offset, size_t width, int64_t value, const char* key) {
    if (!Octal(block + offset, width, value)) {
      Octal(block + offset, width, 0);
      if (pax != nullptr) *pax += PaxRecord(key, std::to_string(value));
    }
  };
  Octal(block + 100, 8, h.mode & 07777);
  number(108, 8, h.uid, "uid");
  number(116, 8, h.gid, "gid");
  number(124, 12, size, "size");
  number(136, 12, h.mtime, "mtime");
  block[156] = type;
  std::memcpy(block + 157, h.link.data(), std::min<size_t>(h.link.size(), 100));
  // The literal is split because \000 in one piece would be read as a single character.
  std::memcpy(block + 257,
              "ustar\0"
              "00",
              8);
  if (h.type == TarHeader::kCharDevice || h.type == TarHeader::kBlockDevice) {
    Octal(block + 329, 8, h.devmajor);
    Octal(block + 337, 8, h.devminor);
  }
  std::memcpy(block + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  // The checksum counts its own field as blanks, so it comes after all other fields are set. The
  // sum is at most 512 * 255 = 130560, which is six octal digits.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  Octal(block + 148, 7, sum);  // six digits and a NUL, then the blank
  block[155] = ' ';
}

}  // namespace

TarWriter::TarWriter(ArchiveWriter write) : write_(std::move(write)) {
  buffer_.reserve(kFlushAt + kBlock);
}

Status TarWriter::Flush() {
  if (!failed_.ok()) return failed_;
  if (!buffer_.empty() && !write_(buffer_.data(), buffer_.size())) {
    refused_ = true;
    failed_ = Status::Error(kRefused);
  }
  buffer_.clear();
  return failed_;
}

Status TarWriter::Emit(const char* data, size_t size) {
  if (!failed_.ok()) return failed_;
  if (buffer_.size() + size <= kFlushAt) {
    buffer_.append(data, size);
    return Status::OK();
  }
  Status s = Flush();
  if (!s.ok()) return s;
  // A large piece skips the buffer; the flush above keeps it behind the earlier bytes.
  if (size >= kFlushAt) {
    if (!write_(data, size)) {
      refused_ = true;
      failed_ = Status::Error(kRefused);
    }
    return failed_;
  }
  buffer_.append(data, size);
  return Status::OK();
}

Status TarWriter::Zeros(size_t n) {
  static const char kZeros[kBlock] = {0};
  while (n > 0) {
    size_t k = std::min(n, kBlock);
    Status s = Emit(kZeros, k);
    if (!s.ok()) return s;
    n -= k;
  }
  return Status::OK();
}

Status TarWriter::FinishEntry() {
  if (left_ > 0) {
    // Keeps the archive whole when a file delivered less than announced.
    while (left_ > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(left_, 64 * 1024));
      Status s = Zeros(k);
      if (!s.ok()) return s;
      left_ -= static_cast<int64_t>(k);
    }
  }
  size_t pad = padding_;
  padding_ = 0;
  return Zeros(pad);
}

Status TarWriter::WriteHeader(const TarHeader& h) {
  Status s = FinishEntry();
  if (!s.ok()) return s;
  const int64_t size = h.type == TarHeader::kRegular ? h.size : 0;
  std::string pax;
  std::string prefix, name;
  if (!SplitUstar(h.name, &prefix, &name)) {
    pax += PaxRecord("path", h.name);
    prefix.clear();
    // The field gets only the start of the name; the pax record carries all of it.
    name = h.name.substr(0, 100);
  }
  if (h.link.size() > 100) pax += PaxRecord("linkpath", h.link);
  if (!h.capability.empty()) pax += PaxRecord("SCHILY.xattr.security.capability", h.capability);
  char block[kBlock];
  Fill(block, h, prefix, name, static_cast<char>(h.type), size, &pax);
  if (!pax.empty()) {
    // The extended header goes first, named as the usual writers name it.
    TarHeader x;
    x.mode = 0644;
    x.mtime = h.mtime > 0 && h.mtime <= 077777777777 ? h.mtime : 0;
    size_t slash = h.name.find_last_of('/');
    std::string base = slash == std::string::npos ? h.name : h.name.substr(slash + 1);
    std::string xname = "PaxHeaders.0/" + base.substr(0, 80);
    char xblock[kBlock];
    // No pax string is passed: this header has no extended header of its own, which is why its
    // mtime was limited above.
    Fill(xblock, x, "", xname, 'x', static_cast<int64_t>(pax.size()), nullptr);
    s = Emit(xblock, kBlock);
    if (s.ok()) s = Emit(pax.data(), pax.size());
    if (s.ok()) s = Zeros((kBlock - pax.size() % kBlock) % kBlock);
    if (!s.ok()) return s;
  }
  s = Emit(block, kBlock);
  if (!s.ok()) return s;
  left_ = size;
  // For 1000 bytes this is 512 - 488 = 24; the outer remainder turns 512 into 0 when the contents
  // end on a block boundary.
  padding_ = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
  return Status::OK();
}

Status TarWriter::WriteData(const char* data, size_t size) {
  // An oversized piece is refused whole and left_ stays as it was, so the entry can still be
  // completed.
  if (static_cast<int64_t>(size) > left_) {
    return Status::Error("write archive: more contents than the header announced");
  }
  left_ -= static_cast<int64_t>(size);
  return Emit(data, size);
}

Status TarWriter::Close() {
  Status s = FinishEntry();
  if (s.ok()) s = Zeros(2 * kBlock);
  if (s.ok()) s = Flush();
  return s;
}

}  // namespace qbk
