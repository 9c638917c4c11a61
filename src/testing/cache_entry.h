// For tests: cache entries made by hand, as a store would hold them or a
// hostile registry would send them.
#ifndef QUILLBECK_TESTING_CACHE_ENTRY_H_
#define QUILLBECK_TESTING_CACHE_ENTRY_H_

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/sha256.h"

namespace qbk {

// One member of a hand-made entry.
struct Member {
  Member(std::string path, mode_t type, mode_t perm, std::string data = "",
         std::string hardlink = "", int64_t sparse_size = 0)
      : path(std::move(path)),
        type(type),
        perm(perm),
        data(std::move(data)),
        hardlink(std::move(hardlink)),
        sparse_size(sparse_size) {}
  std::string path;
  mode_t type;
  mode_t perm;
  std::string data;      // a file's content, a link's target
  std::string hardlink;  // when set, a hard link to this path
  // When set, a sparse file of this size: `data` at its start, a hole after.
  int64_t sparse_size;
};

// A libarchive write callback that appends to the std::string at `out`.
inline la_ssize_t AppendToString(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// `data` compressed with gzip.
inline std::string Gzip(const std::string& data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(a, &out, nullptr, AppendToString, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A pax tar of `members`; `gzip`: compressed.
inline std::string TarOfMembers(const std::vector<Member>& members, bool gzip = false) {
  std::string tar;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_open(a, &tar, nullptr, AppendToString, nullptr);
  const std::string zeros(1 << 20, '\0');
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    const bool data = m.type == AE_IFREG && m.hardlink.empty();
    if (data) {
      archive_entry_set_size(
          e, m.sparse_size > 0 ? m.sparse_size : static_cast<int64_t>(m.data.size()));
    }
    if (m.sparse_size > 0) {
      archive_entry_sparse_add_entry(e, 0, static_cast<int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (data) archive_write_data(a, m.data.data(), m.data.size());
    // The writer leaves the hole out of the archive.
    for (int64_t left = m.sparse_size - static_cast<int64_t>(m.data.size()); left > 0;
         left -= static_cast<int64_t>(zeros.size())) {
      archive_write_data(a, zeros.data(), std::min<size_t>(zeros.size(), left));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return tar;
}

// A tar of one old GNU sparse member `name` (of 1 GiB), whose map of
// holes goes on for `extension_blocks` blocks of 512 bytes after its header,
// 21 pieces of one byte each; no data follows. libarchive reads such a map
// whole, as part of the header.
inline std::string OldGnuSparseTar(const std::string& name, int extension_blocks) {
  auto octal = [](char* at, size_t width, uint64_t n) {
    snprintf(at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(n));
  };
  std::string h(512, '\0');
  memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(&h[100], 8, 0644);
  octal(&h[108], 8, 0);
  octal(&h[116], 8, 0);
  octal(&h[124], 12, 0);
  octal(&h[136], 12, 0);
  h[156] = 'S';
  memcpy(&h[257], "ustar  ", 8);
  uint64_t offset = 0;
  for (int i = 0; i < 4; ++i, offset += 2) {
    octal(&h[386 + 24 * i], 12, offset);
    octal(&h[386 + 24 * i + 12], 12, 1);
  }
  h[482] = extension_blocks > 0 ? 1 : 0;
  octal(&h[483], 12, uint64_t{1} << 30);
  memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  snprintf(&h[148], 8, "%06o", sum);
  std::string tar = h;
  for (int b = 0; b < extension_blocks; ++b) {
    std::string e(512, '\0');
    for (int i = 0; i < 21; ++i, offset += 2) {
      octal(&e[24 * i], 12, offset);
      octal(&e[24 * i + 12], 12, 1);
    }
    e[504] = b + 1 < extension_blocks ? 1 : 0;
    tar += e;
  }
  return tar + std::string(1024, '\0');
}

// The bytes of an entry whose tar is `tar`, with a right digest.
inline std::string EntryOfTar(const std::string& tar) {
  return "qbkentry1 " + Sha256Hex(tar) + "\n" + tar;
}

// The bytes of an entry holding `members`, with a right digest.
inline std::string EntryOf(const std::vector<Member>& members) {
  return EntryOfTar(TarOfMembers(members));
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_CACHE_ENTRY_H_
