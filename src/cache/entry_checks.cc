/*
 * Judges link targets by their text alone, without asking the file system, and reads archives
 * through libarchive within limits. A BoundedTarSource is opened on an archive before NextHeader
 * steps to a member, whose data ReadMemberData can then drain. Read supplies libarchive's bytes in
 * both phases, and in_header_ tells it whether to count them.
 */
#include "cache/entry_checks.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cache/archive_error.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {

bool LinkStaysInside(const std::string& path, const std::string& target,
                     const std::set<std::string>* links) {
  if (target.empty() || target[0] == '/') return false;
  // Where the target leads so far, a part a name, from the tree's top.
  std::vector<std::string> at;
  // The link's own name is left out, since a relative target starts from the folder holding it:
  // "out/a/l" leaves "out", "a".
  for (size_t start = 0, slash; (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    at.push_back(path.substr(start, slash - start));
  }
  // Whether the place `at` is, or lies below, one of `links`.
  auto through_link = [&] {
    if (links == nullptr) return false;
    std::string place;
    for (const std::string& part : at) {
      place += (place.empty() ? "" : "/") + part;
      if (links->count(place) != 0) return true;
    }
    return false;
  };
  size_t start = 0;
  for (;;) {
    const size_t end = target.find('/', start);
    const std::string part = target.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") {
      // Checked before the pop, while `at` still names the place climbed from. With "out/up" a
      // link, "up/.." from "out/l" fails here, but plain "up" passes.
      if (at.empty() || through_link()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

Status ReadMemberData(struct archive* in, int64_t size, bool holes,
                      const std::function<Status(const void*, size_t, int64_t)>& write,
                      bool* sparse) {
  *sparse = false;
  const void* buf;
  size_t block;
  la_int64_t offset;
  la_int64_t done = 0;
  for (;;) {
    if (InterruptRequested()) return Status::Interrupted();
    const int r = archive_read_data_block(in, &buf, &block, &offset);
    if (r == ARCHIVE_EOF && (done == size || holes)) return Status::OK();
    if (r != ARCHIVE_OK && r != ARCHIVE_EOF) {
      return Errorf("the archive cannot be read: %s", ArchiveErrorText(in).c_str());
    }
    // An end before `size` is a hole at the tail; an offset other than `done` is one earlier.
    if (r == ARCHIVE_EOF || (offset != done && !holes)) {
      *sparse = true;
      return Status::Error("a sparse file");
    }
    Status s = write(buf, block, offset);
    if (!s.ok()) return s;
    done = offset + static_cast<la_int64_t>(block);
  }
}

int BoundedTarSource::Open(struct archive* a) {
  // libarchive keeps `this` for its later calls to Read, so the source must outlive the reading of
  // `a`.
  return archive_read_open(a, this, nullptr, Read, nullptr);
}

int BoundedTarSource::NextHeader(struct archive* a, struct archive_entry** entry) {
  in_header_ = true;
  header_bytes_ = 0;
  const int r = archive_read_next_header(a, entry);
  in_header_ = false;
  // too_big_ is never reset, so every later call fails too.
  return too_big_ ? ARCHIVE_FATAL : r;
}

la_ssize_t BoundedTarSource::Read(struct archive* a, void* self, const void** buf) {
  auto* source = static_cast<BoundedTarSource*>(self);
  *buf = source->buffer_;
  if (source->too_big_) return -1;
  std::string why;
  const ssize_t n = source->read_(source->buffer_, sizeof source->buffer_, &why);
  if (n < 0) {
    archive_set_error(a, EIO, "%s", why.c_str());
    return -1;
  }
  // Counted as fetched, up to 64 KiB a time: 32 full reads reach the bound exactly, and the next
  // one fails. Outside NextHeader nothing is counted, so member data may be of any length.
  if (source->in_header_ && (source->header_bytes_ += n) > kMaxHeaderBytes) {
    source->too_big_ = true;
    why = "a member's header takes more than " + std::to_string(kMaxHeaderBytes) + " bytes";
    archive_set_error(a, EFBIG, "%s", why.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

}  // namespace qbk
