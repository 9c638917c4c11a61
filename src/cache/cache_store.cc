#include "cache/cache_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "cache/archive_library.h"
#include "cache/sha256.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/small_file.h"
#include "util/strings.h"

namespace qbk {
namespace {

constexpr char kMagic[] = "qbkentry1 ";
constexpr size_t kHeaderSize = sizeof(kMagic) - 1 + 64 + 1;  // magic, digest, "\n"

Status MakeDirs(const std::string& path) {
  std::string sofar;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      sofar = path.substr(0, i);
      if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
        return Errorf("cannot make [%s]: %s", ForLog(sofar).c_str(), ErrnoText(errno).c_str());
      }
    }
  }
  return Status::OK();
}

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes `path` and everything below it, never following a link.
void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Writes `text` to a file beside `path` and renames it into place.
Status WriteReplacing(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + randomIdentifier();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), ErrnoText(errno).c_str());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int err = errno;
  close(fd);
  if (done != text.size() || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(err).c_str());
  }
  return Status::OK();
}

// Where libarchive writes an entry: the file, the digest of what passes.
struct EntrySink {
  int fd;
  Sha256 digest;
  bool failed = false;
};

la_ssize_t WriteToSink(struct archive*, void* data, const void* buf, size_t len) {
  auto* sink = static_cast<EntrySink*>(data);
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  while (left > 0) {
    ssize_t n = write(sink->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->failed = true;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  sink->digest.Update(std::string_view(static_cast<const char*>(buf), len));
  return static_cast<la_ssize_t>(len);
}

// Copies the data of the disk entry open in `disk` into `out`.
bool CopyData(struct archive* disk, struct archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(disk, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    if (archive_write_data(out, buf, size) < 0) return false;
  }
}

// Whether `path`, a name from an entry, is a clean relative path at or
// below one of `outputs`.
bool InsideOutputs(const std::string& path, const std::vector<std::string>& outputs) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& o : outputs) {
    if (path == o ||
        (path.size() > o.size() && path.compare(0, o.size(), o) == 0 && path[o.size()] == '/')) {
      return true;
    }
  }
  return false;
}

constexpr char kStagingPrefix[] = ".quillbeck-restore-";

// Removes the staging folders in `work_dir` that a restore whose process
// is gone left behind (it was killed): ".quillbeck-restore-PID-RANDOM".
void RemoveDeadStaging(const std::string& work_dir) {
  DIR* dir = opendir(work_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> dead;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    const long pid = atol(name.c_str() + sizeof(kStagingPrefix) - 1);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      dead.push_back(work_dir + "/" + name);
    }
  }
  closedir(dir);
  for (const std::string& path : dead) RemoveTree(path);
}

// Removes the files that writers killed before renaming them left in
// `folder`: "*.tmp-*" not changed for a day.
void RemoveStaleWrites(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const time_t day_ago = time(nullptr) - 24 * 3600;
  while (struct dirent* e = readdir(dir)) {
    if (strstr(e->d_name, ".tmp-") == nullptr) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < day_ago) {
      unlinkat(dirfd(dir), e->d_name, 0);
    }
  }
  closedir(dir);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const {
    if (a != nullptr) archive_free(a);
  }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

}  // namespace

Status CacheStore::ForEnv(const Env& env, std::unique_ptr<CacheStore>* out) {
  std::string dir;
  const char* xdg = env.Getenv("XDG_CACHE_HOME");
  const char* home = env.Getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/quillbeck";
  } else if (home != nullptr && home[0] == '/') {
    dir = std::string(home) + "/.cache/quillbeck";
  } else {
    return Status::Error("neither XDG_CACHE_HOME nor HOME names a folder for the cache");
  }
  uint64_t limit = kDefaultLimitBytes;
  const char* size = env.Getenv("QUILLBECK_CACHE_SIZE");
  if (size != nullptr && *size != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long long mib = strtoull(size, &end, 10);
    if (errno != 0 || *end != '\0' || size[0] == '-' || mib > (uint64_t{1} << 40)) {
      return Errorf("QUILLBECK_CACHE_SIZE is not a size in MiB: [%s]", ForLog(size).c_str());
    }
    limit = mib << 20;
  }
  *out = std::make_unique<CacheStore>(dir, limit);
  return Status::OK();
}

std::string CacheStore::EntryPath(const std::string& key) const {
  return dir_ + "/entries/" + key + ".entry";
}

Status CacheStore::Record(const std::string& work_dir, const std::vector<std::string>& outputs,
                          const std::string& key, const std::string& alias) {
  Status s = MakeDirs(dir_ + "/entries");
  if (!s.ok()) return s;
  const std::string path = EntryPath(key);
  const std::string tmp = path + ".tmp-" + randomIdentifier();
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), ErrnoText(errno).c_str());
  struct Cleanup {
    int fd;
    const std::string& tmp;
    bool keep = false;
    ~Cleanup() {
      close(fd);
      if (!keep) unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};
  const std::string placeholder(kHeaderSize, '\n');
  if (write(fd, placeholder.data(), placeholder.size()) != static_cast<ssize_t>(kHeaderSize)) {
    return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), ErrnoText(errno).c_str());
  }
  EntrySink sink{fd, {}, false};
  ArchivePtr out(archive_write_new());
  archive_write_set_format_pax_restricted(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open(out.get(), &sink, nullptr, WriteToSink, nullptr) != ARCHIVE_OK) {
    return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), archive_error_string(out.get()));
  }
  const std::string prefix = work_dir + "/";
  for (const std::string& output : outputs) {
    const std::string abs = prefix + output;
    struct stat st;
    if (lstat(abs.c_str(), &st) != 0) continue;  // not there: restored as not there
    ArchivePtr disk(archive_read_disk_new());
    archive_read_disk_set_symlink_physical(disk.get());
    archive_read_disk_set_standard_lookup(disk.get());
    if (archive_read_disk_open(disk.get(), abs.c_str()) != ARCHIVE_OK) {
      return Errorf("cannot read [%s]: %s", ForLog(abs).c_str(), archive_error_string(disk.get()));
    }
    for (;;) {
      struct archive_entry* entry = archive_entry_new();
      int r = archive_read_next_header2(disk.get(), entry);
      if (r == ARCHIVE_EOF) {
        archive_entry_free(entry);
        break;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        std::string why = archive_error_string(disk.get());
        archive_entry_free(entry);
        return Errorf("cannot read [%s]: %s", ForLog(abs).c_str(), why.c_str());
      }
      std::string name = archive_entry_pathname(entry);
      if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
      while (name.size() > 1 && name.back() == '/') name.pop_back();  // a folder's
      archive_entry_set_pathname(entry, name.c_str());
      archive_read_disk_descend(disk.get());
      bool ok = archive_write_header(out.get(), entry) == ARCHIVE_OK &&
                (archive_entry_filetype(entry) != AE_IFREG || CopyData(disk.get(), out.get()));
      archive_entry_free(entry);
      if (!ok || sink.failed) {
        return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(),
                      archive_error_string(out.get()) != nullptr
                          ? archive_error_string(out.get())
                          : archive_error_string(disk.get()));
      }
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK || sink.failed) {
    return Errorf("cannot write [%s]", ForLog(tmp).c_str());
  }
  const std::string header = kMagic + sink.digest.HexDigest() + "\n";
  if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
  }
  cleanup.keep = true;
  if (!alias.empty() && alias != key) {
    const std::string link_tmp = EntryPath(alias) + ".tmp-" + randomIdentifier();
    if (link(path.c_str(), link_tmp.c_str()) == 0 &&
        rename(link_tmp.c_str(), EntryPath(alias).c_str()) != 0) {
      unlink(link_tmp.c_str());
    }
  }
  Trim();
  return Status::OK();
}

Status CacheStore::Restore(const std::string& key, const std::string& work_dir,
                           const std::vector<std::string>& outputs, bool* found) {
  *found = false;
  const std::string path = EntryPath(key);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Status::OK();
  *found = true;
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } close_fd{fd};
  auto damaged = [&](const std::string& why) {
    unlink(path.c_str());
    return Errorf("the cache entry [%s] is damaged: %s", key.substr(0, 12).c_str(), why.c_str());
  };
  // Checked whole, through this descriptor, before anything is written.
  char header[kHeaderSize];
  if (read(fd, header, kHeaderSize) != static_cast<ssize_t>(kHeaderSize) ||
      std::string_view(header, sizeof(kMagic) - 1) != kMagic || header[kHeaderSize - 1] != '\n') {
    return damaged("it has no header");
  }
  std::string digest;
  Status s = Sha256OfFd(fd, path, &digest);
  if (!s.ok()) return damaged(s.message());
  if (std::string_view(header + sizeof(kMagic) - 1, 64) != digest) {
    return damaged("its content does not match its digest");
  }
  if (lseek(fd, static_cast<off_t>(kHeaderSize), SEEK_SET) != static_cast<off_t>(kHeaderSize)) {
    return damaged(ErrnoText(errno));
  }
  utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // used now: dropped last

  // Made in a folder of its own beside the outputs, then swapped in.
  RemoveDeadStaging(work_dir);
  const std::string staging =
      work_dir + "/" + kStagingPrefix + std::to_string(getpid()) + "-" + randomIdentifier();
  if (mkdir(staging.c_str(), 0700) != 0) {
    return Errorf("cannot restore into [%s]: %s", ForLog(work_dir).c_str(),
                  ErrnoText(errno).c_str());
  }
  struct RemoveStaging {
    const std::string& dir;
    ~RemoveStaging() { RemoveTree(dir); }
  } remove_staging{staging};

  // Without libarchive nothing can be read: the entry is not at fault.
  const Status* unloaded = nullptr;
  if (ProcessArchiveLibrary(&unloaded) == nullptr) return *unloaded;
  ArchivePtr in(archive_read_new());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return damaged(archive_error_string(in.get()));
  }
  ArchivePtr disk(archive_write_disk_new());
  int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK;
  if (geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  archive_write_disk_set_options(disk.get(), flags);
  for (;;) {
    // Interrupted, nothing is swapped in: the outputs stay as they were.
    if (InterruptRequested()) return Status::Interrupted();
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return damaged(archive_error_string(in.get()));
    const char* name = archive_entry_pathname(entry);
    std::string rel = name != nullptr ? name : "";
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && rel.size() > 1 && rel.back() == '/') rel.pop_back();
    if (!InsideOutputs(rel, outputs)) {
      return damaged("it names [" + ForLog(rel) + "], outside the outputs");
    }
    if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) ||
        archive_entry_hardlink(entry) != nullptr) {
      return damaged("[" + ForLog(rel) + "] is neither a file, a folder nor a symbolic link");
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID});
    archive_entry_set_pathname(entry, (staging + "/" + rel).c_str());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK ||
        (type == AE_IFREG && !CopyData(in.get(), disk.get())) ||
        archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      return Errorf("cannot restore [%s]: %s", ForLog(rel).c_str(),
                    archive_error_string(disk.get()) != nullptr ? archive_error_string(disk.get())
                                                                : archive_error_string(in.get()));
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    return Errorf("cannot restore: %s", archive_error_string(disk.get()));
  }
  // Each output swapped into place whole; what it replaces goes into the
  // staging folder, which is removed.
  for (const std::string& output : outputs) {
    const std::string made = staging + "/" + output;
    const std::string place = work_dir + "/" + output;
    struct stat st;
    const bool have = lstat(made.c_str(), &st) == 0;
    const bool there = lstat(place.c_str(), &st) == 0;
    const std::string parent = place.substr(0, place.rfind('/'));
    // A folder above the output that is a symbolic link would take the
    // output elsewhere.
    for (size_t slash = output.find('/'); slash != std::string::npos;
         slash = output.find('/', slash + 1)) {
      const std::string above = work_dir + "/" + output.substr(0, slash);
      if (lstat(above.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Errorf("cannot restore [%s]: [%s] is a symbolic link", ForLog(output).c_str(),
                      ForLog(output.substr(0, slash)).c_str());
      }
    }
    if (have) {
      s = MakeDirs(parent);
      if (!s.ok()) return s;
    }
    if (have && there &&
        renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0) {
      continue;  // the old one is in the staging folder now
    }
    if (there) {
      const std::string old = staging + "/.old-" + randomIdentifier();
      if (rename(place.c_str(), old.c_str()) != 0) {
        return Errorf("cannot replace [%s]: %s", ForLog(output).c_str(), ErrnoText(errno).c_str());
      }
    }
    if (have && rename(made.c_str(), place.c_str()) != 0) {
      return Errorf("cannot restore [%s]: %s", ForLog(output).c_str(), ErrnoText(errno).c_str());
    }
  }
  return Status::OK();
}

std::string CacheStore::NewEntryPath(const std::string& key) {
  if (!MakeDirs(dir_ + "/entries").ok()) return "";
  return EntryPath(key) + ".tmp-" + randomIdentifier();
}

Status CacheStore::Install(const std::string& key, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errorf("cannot read [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
  char header[kHeaderSize];
  std::string digest;
  const bool whole = read(fd, header, kHeaderSize) == static_cast<ssize_t>(kHeaderSize) &&
                     std::string_view(header, sizeof(kMagic) - 1) == kMagic &&
                     Sha256OfFd(fd, path, &digest).ok() &&
                     std::string_view(header + sizeof(kMagic) - 1, 64) == digest;
  close(fd);
  if (!whole || rename(path.c_str(), EntryPath(key).c_str()) != 0) {
    unlink(path.c_str());
    return Errorf("the cache entry [%s] is damaged: its content does not match its digest",
                  key.substr(0, 12).c_str());
  }
  Trim();
  return Status::OK();
}

void CacheStore::LoadState(const std::string& id, StepState* out, bool* found) const {
  *found = false;
  std::string text, why;
  if (ReadSmallFile(dir_ + "/state/" + id + ".json", size_t{256} << 20, &text, &why) !=
      SmallFile::kRead) {
    return;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  try {
    out->image_id = j.at("image_id").get<std::string>();
    out->description = j.at("description").get<std::string>();
    out->key_before = j.at("key_before").get<std::string>();
    out->key_after = j.at("key_after").get<std::string>();
    out->outputs = j.at("outputs").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  *found = true;
}

Status CacheStore::SaveState(const std::string& id, const StepState& state) {
  Status s = MakeDirs(dir_ + "/state");
  if (!s.ok()) return s;
  nlohmann::json j = {{"image_id", state.image_id},
                      {"description", state.description},
                      {"key_before", state.key_before},
                      {"key_after", state.key_after},
                      {"outputs", state.outputs}};
  return WriteReplacing(dir_ + "/state/" + id + ".json",
                        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string CacheStore::ListingPath(const std::string& name) const {
  (void)MakeDirs(dir_ + "/listings");  // a writer there says what failed
  return dir_ + "/listings/" + name;
}

std::string CacheStore::LoadImage(const std::string& key) const {
  std::string text, why;
  if (ReadSmallFile(dir_ + "/images/" + key, 4096, &text, &why) != SmallFile::kRead) return "";
  // "sha256:" and 64 hex digits, or nothing.
  if (text.size() != 71 || text.compare(0, 7, "sha256:") != 0 ||
      text.find_first_not_of("0123456789abcdef", 7) != std::string::npos) {
    return "";
  }
  return text;
}

Status CacheStore::SaveImage(const std::string& key, const std::string& image_id) {
  Status s = MakeDirs(dir_ + "/images");
  if (!s.ok()) return s;
  return WriteReplacing(dir_ + "/images/" + key, image_id);
}

void CacheStore::Trim() {
  for (const char* folder : {"/entries", "/state", "/listings", "/images"}) {
    RemoveStaleWrites(dir_ + folder);
  }
  const std::string entries = dir_ + "/entries";
  DIR* dir = opendir(entries.c_str());
  if (dir == nullptr) return;
  struct Entry {
    std::string path;
    int64_t used;
    uint64_t size;
  };
  std::vector<Entry> all;
  uint64_t total = 0;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!EndsWith(name, ".entry")) continue;
    struct stat st;
    const std::string path = entries + "/" + name;
    if (stat(path.c_str(), &st) != 0) continue;
    // A file with two names (an alias) takes its room once.
    const uint64_t size = static_cast<uint64_t>(st.st_size) / std::max<nlink_t>(st.st_nlink, 1);
    all.push_back(
        {path, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, size});
    total += size;
  }
  closedir(dir);
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& e : all) {
    if (total <= limit_) break;
    if (unlink(e.path.c_str()) == 0) total -= e.size;
  }
}

}  // namespace qbk
