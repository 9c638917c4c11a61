// The checks on what an untrusted tar (a cache entry, a layer of the shared
// cache) holds, shared by the store's restore and the shared cache's
// extraction: a member's data read block by block, never a hole, stopping
// when interrupted; a link that must not lead out of its tree.
//
// Thread safety: any thread; one archive at a time.
#ifndef QUILLBECK_CACHE_ENTRY_CHECKS_H_
#define QUILLBECK_CACHE_ENTRY_CHECKS_H_

#include <archive.h>

#include <cstdint>
#include <functional>
#include <string>

#include "util/status.h"

namespace qbk {

// Whether a symbolic link at `path` (a clean relative path) to `target`
// points into the folder `path` is relative to: not absolute, never
// climbing above it with "..".
bool LinkStaysInside(const std::string& path, const std::string& target);

// Reads the data of the member just opened in `in`, whose header declares
// `size` bytes, handing each block to `write` in order, until its end.
// Fails with Status::Interrupted() when interrupted, with what `write`
// returned when it fails, and when the data has a hole anywhere, at its end
// too (a sparse member, which would take far more room than the archive):
// then *sparse is set too. A read error of `in` fails with "the archive
// cannot be read: WHY".
Status ReadMemberData(struct archive* in, int64_t size,
                      const std::function<Status(const void*, size_t)>& write, bool* sparse);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_ENTRY_CHECKS_H_
