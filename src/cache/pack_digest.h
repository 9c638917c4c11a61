// The digest of what a wrap packs, taken from the packer's own headers and
// bytes as they are written: every entry's name, kind, mode, owner, group,
// size, link target, device numbers, capability and contents, never its
// time. An image and the digest of what went into it therefore never
// disagree.
//
// The same digest can be predicted before packing (predictPack): a regular
// file whose status is as a listing an earlier walk kept (SameFileStatus)
// is taken as it was, without being read. That listing is kept as the walk
// goes, in the walk's order, each file with its status when it was opened.
#ifndef QUILLBECK_CACHE_PACK_DIGEST_H_
#define QUILLBECK_CACHE_PACK_DIGEST_H_

#include <functional>
#include <memory>
#include <string>

#include "cache/sha256.h"
#include "cache/tree_listing.h"
#include "pack/packer.h"

namespace qbk {

class PackDigest : public PackWatcher {
 public:
  // `last`: the listing an earlier walk kept, or null; `next`: where the
  // listing of this walk is kept, or null. Neither is owned.
  PackDigest(ListingReader* last, ListingWriter* next);
  PackDigest(const PackDigest&) = delete;
  PackDigest& operator=(const PackDigest&) = delete;

  bool Known(const std::string& rel, const TarHeader& h, const struct stat& st) override;
  void Entry(const std::string& rel, const TarHeader& h, const struct stat& st,
             int64_t opened_ns) override;
  void Contents(const char* data, size_t size) override;

  // After the whole walk succeeded: the digest of every entry, in order.
  // Ends the digest.
  std::string Finish();
  // Whether a file had to be read (the kept listing did not know it).
  bool read_files() const { return read_files_; }

  // Called with each entry's archive name and state, in order, when set
  // (to explain a key).
  std::function<void(const std::string& name, const std::string& state)> each;

 private:
  // Ends the regular file being read, if any.
  void EndFile();
  // Adds the entry `entry_` under its archive name `name`.
  void Add(const std::string& name);
  // The kept entry at `rel`, or null; moves past those before it.
  const ListedEntry* Seek(const std::string& rel);

  ListingReader* last_;
  ListingWriter* next_;
  Sha256 digest_;
  ListedEntry entry_;     // the entry being added
  std::string name_;      // its archive name
  bool in_file_ = false;  // a regular file's contents are coming
  std::unique_ptr<Sha256> contents_;
  std::string line_;
  ListedEntry kept_;  // where the kept listing stands
  bool has_kept_ = false;
  bool read_files_ = false;
};

// Whether `a` comes before `b` in a walk's order: path components compared
// one by one, in byte order.
bool WalkOrderLess(const std::string& a, const std::string& b);

}  // namespace qbk

#endif  // QUILLBECK_CACHE_PACK_DIGEST_H_
