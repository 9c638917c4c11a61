// The checks on what an untrusted tar (a cache entry, a layer of the shared
// cache) holds, shared by the store's restore and the shared cache's
// extraction: a member's data read block by block, its holes allowed or
// not, stopping when interrupted; a link that must not lead out of its
// tree.
//
// Thread safety: any thread; one archive at a time.
#ifndef QUILLBECK_CACHE_ENTRY_CHECKS_H_
#define QUILLBECK_CACHE_ENTRY_CHECKS_H_

#include <archive.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "util/status.h"

namespace qbk {

// Whether a symbolic link at `path` (a clean relative path) to `target`
// points into the folder `path` is relative to: not absolute, never
// climbing above it with "..".
//
// With `links` (the clean relative paths of every symbolic link the same
// tree holds), it also fails when the target climbs with ".." from a
// place that is one of them, or lies below one: the system climbs from
// where that link leads, not from its folder ("up" -> "..", then "l" ->
// "up/.." leads out).
bool LinkStaysInside(const std::string& path, const std::string& target,
                     const std::set<std::string>* links = nullptr);

// Reads the data of the member just opened in `in`, whose header declares
// `size` bytes, handing each block with its offset to `write` in order,
// until its end. With `holes`, a sparse member's holes are passed over (the
// offsets say where the data goes); without, a hole anywhere, at its end
// too, fails and sets *sparse. Fails with Status::Interrupted() when
// interrupted, and with what `write` returned when it fails. A read error
// of `in` fails with "the archive cannot be read: WHY".
Status ReadMemberData(struct archive* in, int64_t size, bool holes,
                      const std::function<Status(const void*, size_t, int64_t)>& write,
                      bool* sparse);

// An untrusted tar's bytes handed to libarchive, with what one member's
// header may take bounded: libarchive reads a header whole into memory
// before it returns it (a long name, a pax header, an old GNU sparse map of
// any number of extension blocks), so a small compressed layer could
// otherwise take gigabytes of memory inside one call. What a tar this
// system writes needs is far below the bound.
//
// Not copyable; one archive at a time, on one thread.
class BoundedTarSource {
 public:
  // What one member's headers may take together.
  static constexpr int64_t kMaxHeaderBytes = int64_t{2} << 20;

  // Reads through `read` (into a buffer of up to `size` bytes: the count,
  // 0 at the end, or -1 on failure, with what failed in *why).
  explicit BoundedTarSource(std::function<ssize_t(char*, size_t, std::string*)> read)
      : read_(std::move(read)) {}
  BoundedTarSource(const BoundedTarSource&) = delete;
  BoundedTarSource& operator=(const BoundedTarSource&) = delete;

  // Opens `a` on it; what archive_read_open returns.
  int Open(struct archive* a);
  // archive_read_next_header on `a`, failing with ARCHIVE_FATAL, and
  // header_too_big(), once a header takes more than kMaxHeaderBytes.
  int NextHeader(struct archive* a, struct archive_entry** entry);
  bool header_too_big() const { return too_big_; }

 private:
  static la_ssize_t Read(struct archive* a, void* self, const void** buf);

  std::function<ssize_t(char*, size_t, std::string*)> read_;
  bool in_header_ = false;
  bool too_big_ = false;
  int64_t header_bytes_ = 0;
  char buffer_[64 * 1024];
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_ENTRY_CHECKS_H_
