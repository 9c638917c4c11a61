/*
 * Queues entries first in, first out, as length-prefixed records of bytes. Put appends a record to
 * out_, which Write moves to the end of the file once it reaches kChunk; Take decodes from in_,
 * which Have refills. From oldest to newest the bytes are in_ from in_pos_, the file from read_ to
 * end_, then out_, and each step that moves bytes must keep that order. A record has no field
 * tags, so Put and Take must go through the fields in the same order.
 */
#include "cache/listing_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/strings.h"

namespace qbk {
namespace {

uint64_t GetNumber(const char** at) {
  uint64_t n;
  // Copied rather than cast: texts of any length come before, so the number may be unaligned.
  memcpy(&n, *at, 8);
  *at += 8;
  return n;
}

std::string GetText(const char** at) {
  const size_t n = static_cast<size_t>(GetNumber(at));
  std::string t(*at, n);
  *at += n;
  return t;
}

// The temporary folder, where the file is made.
std::string Folder() {
  const char* tmp = getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

EntrySpill::~EntrySpill() {
  if (fd_ >= 0) close(fd_);
}

void EntrySpill::Put(const WaitingEntry& p) {
  const size_t at = out_.size();
  // Room for the record's size, known only at the end. It counts these 4 bytes too: with no
  // changes and empty texts it is 85.
  out_.resize(at + 4);
  PutNumber(p.changes.size());
  for (const auto& [how, path] : p.changes) {
    // Compared by address, so a change must point to kIsNew itself, not to an equal text.
    out_ += how == kIsNew ? 'n' : 'r';
    PutText(path);
  }
  const ListedEntry& e = p.entry;
  PutText(e.path);
  PutText(e.state);
  PutText(e.meta);
  for (uint64_t n : {e.ino, e.size, static_cast<uint64_t>(e.mtime_ns),
                     static_cast<uint64_t>(e.ctime_ns), static_cast<uint64_t>(e.seen_ns)}) {
    PutNumber(n);
  }
  // Reading and known but not changed, for example, gives 1 | 4 = 5.
  out_ += static_cast<char>((p.reading ? 1 : 0) | (p.changed ? 2 : 0) | (p.known ? 4 : 0));
  PutText(p.known_state);
  const uint32_t size = static_cast<uint32_t>(out_.size() - at);
  memcpy(out_.data() + at, &size, 4);
  ++count_;
  if (out_.size() >= kChunk) Write();
}

Status EntrySpill::Take(WaitingEntry* p) {
  uint32_t size = 0;
  if (!Have(4) || (memcpy(&size, in_.data() + in_pos_, 4), !Have(size))) {
    const int err = errno != 0 ? errno : EIO;
    return Errorf("cannot read [%s]: %s", ForLog(Folder()).c_str(), ErrnoText(err).c_str());
  }
  // Taken only after both calls of Have, which may shift or reallocate in_.
  const char* at = in_.data() + in_pos_ + 4;
  *p = WaitingEntry();
  for (uint64_t n = GetNumber(&at); n > 0; --n) {
    const char* how = *at++ == 'n' ? kIsNew : kWasRemoved;
    p->changes.emplace_back(how, GetText(&at));
  }
  ListedEntry& e = p->entry;
  e.path = GetText(&at);
  e.state = GetText(&at);
  e.meta = GetText(&at);
  e.ino = GetNumber(&at);
  e.size = GetNumber(&at);
  e.mtime_ns = static_cast<int64_t>(GetNumber(&at));
  e.ctime_ns = static_cast<int64_t>(GetNumber(&at));
  e.seen_ns = static_cast<int64_t>(GetNumber(&at));
  const char flags = *at++;
  p->reading = (flags & 1) != 0;
  p->changed = (flags & 2) != 0;
  p->known = (flags & 4) != 0;
  p->known_state = GetText(&at);
  in_pos_ += size;
  // With the last entry gone, the file is filled from offset 0 again instead of growing.
  if (--count_ == 0) Clear();
  return Status::OK();
}

void EntrySpill::Clear() {
  count_ = 0;
  out_.clear();
  in_.clear();
  in_pos_ = 0;
  end_ = read_ = 0;
}

void EntrySpill::PutNumber(uint64_t n) { out_.append(reinterpret_cast<const char*>(&n), 8); }

void EntrySpill::PutText(const std::string& t) {
  PutNumber(t.size());
  out_ += t;
}

void EntrySpill::Write() {
  if (unwritable_) return;
  if (fd_ < 0) fd_ = open(Folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  unwritable_ = fd_ < 0;
  size_t done = 0;
  while (!unwritable_ && done < out_.size()) {
    ssize_t n = pwrite(fd_, out_.data() + done, out_.size() - done, end_);
    if (n < 0 && errno == EINTR) continue;
    unwritable_ = n <= 0;
    if (n > 0) {
      done += static_cast<size_t>(n);
      end_ += n;
    }
  }
  // After a failed write the unwritten rest stays in out_, still following what the file holds.
  out_.erase(0, done);
}

bool EntrySpill::Have(size_t n) {
  if (in_.size() - in_pos_ >= n) return true;
  in_.erase(0, in_pos_);
  in_pos_ = 0;
  while (in_.size() < n && read_ < end_) {
    const size_t have = in_.size();
    // No further than what was written since the file was last cleared:
    // what lies beyond is of before.
    in_.resize(have + std::min(std::max(kChunk, n - have), static_cast<size_t>(end_ - read_)));
    ssize_t got;
    do {
      got = pread(fd_, in_.data() + have, in_.size() - have, read_);
    } while (got < 0 && errno == EINTR);
    in_.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) return false;
    if (got == 0) {
      errno = EIO;  // shorter than written
      return false;
    }
    read_ += got;
  }
  // out_ is newer than the file's bytes, so it may follow only once those are all read.
  if (in_.size() < n && read_ == end_) {
    in_ += out_;
    out_.clear();
  }
  return in_.size() >= n;
}

}  // namespace qbk
