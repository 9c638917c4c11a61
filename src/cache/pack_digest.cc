#include "cache/pack_digest.h"

#include "util/strings.h"

namespace qbk {
namespace {

int64_t StatNanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The state of an entry up to what depends on its kind: "KIND MODE UID GID".
std::string Common(const TarHeader& h) {
  return StringPrintf("%c %o %lld %lld", h.type, static_cast<unsigned>(h.mode),
                      static_cast<long long>(h.uid), static_cast<long long>(h.gid));
}

// A regular file's state: "0 MODE UID GID SIZE SHA256 CAPABILITY" (the
// capability in hex, empty when none).
std::string FileState(const TarHeader& h, const std::string& contents, const std::string& cap) {
  return Common(h) + " " + std::to_string(h.size) + " " + contents + " " + cap;
}

}  // namespace

bool WalkOrderLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

PackDigest::PackDigest(ListingReader* last, ListingWriter* next) : last_(last), next_(next) {
  if (last_ != nullptr) has_kept_ = last_->Next(&kept_);
}

const ListedEntry* PackDigest::Seek(const std::string& rel) {
  while (has_kept_ && WalkOrderLess(kept_.path, rel)) has_kept_ = last_->Next(&kept_);
  return has_kept_ && kept_.path == rel ? &kept_ : nullptr;
}

bool PackDigest::Known(const std::string& rel, const TarHeader& h, const struct stat& st) {
  EndFile();
  const ListedEntry* known = Seek(rel);
  if (known == nullptr || known->state.compare(0, 2, "0 ") != 0 || !SameFileStatus(*known, st)) {
    return false;
  }
  // The contents and the capability as read then; a change of either
  // changes the file's status. The rest is as the header is now.
  size_t at = 0;
  for (int field = 0; field < 5 && at != std::string::npos; ++field) {
    at = known->state.find(' ', at + 1);
  }
  if (at == std::string::npos) return false;
  const size_t end = known->state.find(' ', at + 1);
  if (end == std::string::npos) return false;
  const std::string contents = known->state.substr(at + 1, end - at - 1);
  const std::string cap = known->state.substr(end + 1);
  entry_ = *known;
  entry_.state = FileState(h, contents, cap);
  Add(h.name);
  return true;
}

void PackDigest::Entry(const std::string& rel, const TarHeader& h, const struct stat& st,
                       int64_t opened_ns) {
  EndFile();
  entry_.path = rel;
  entry_.ino = entry_.size = 0;
  entry_.mtime_ns = entry_.ctime_ns = entry_.seen_ns = 0;
  switch (h.type) {
    case TarHeader::kRegular:
      // The state is made once the contents have passed.
      entry_.state = FileState(h, "", Hex(h.capability));
      entry_.ino = static_cast<uint64_t>(st.st_ino);
      entry_.size = static_cast<uint64_t>(st.st_size);
      entry_.mtime_ns = StatNanos(st.st_mtim);
      entry_.ctime_ns = StatNanos(st.st_ctim);
      entry_.seen_ns = opened_ns;
      name_ = h.name;
      contents_ = std::make_unique<Sha256>();
      in_file_ = true;
      read_files_ = true;
      return;
    case TarHeader::kSymlink:
      entry_.state = Common(h) + " " + h.link;
      break;
    case TarHeader::kCharDevice:
    case TarHeader::kBlockDevice:
      entry_.state = Common(h) + StringPrintf(" %u %u", h.devmajor, h.devminor);
      break;
    default:
      entry_.state = Common(h);
  }
  Add(h.name);
}

void PackDigest::Contents(const char* data, size_t size) {
  if (in_file_) contents_->Update(std::string_view(data, size));
}

void PackDigest::EndFile() {
  if (!in_file_) return;
  in_file_ = false;
  // "0 MODE UID GID SIZE " then the contents' digest before the capability.
  const size_t cap = entry_.state.rfind(' ');
  entry_.state.insert(cap, contents_->HexDigest());
  contents_.reset();
  Add(name_);
}

void PackDigest::Add(const std::string& name) {
  DigestLine(name, entry_.state, &line_);
  digest_.Update(line_);
  if (next_ != nullptr) next_->Add(entry_);
  if (each) each(name, entry_.state);
}

std::string PackDigest::Finish() {
  EndFile();
  return digest_.HexDigest();
}

}  // namespace qbk
