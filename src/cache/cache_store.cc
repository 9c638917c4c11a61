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
#include <set>

#include "cache/archive_error.h"
#include "cache/archive_library.h"
#include "cache/entry_checks.h"
#include "cache/sha256.h"
#include "engine/records_json.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/small_file.h"
#include "util/strings.h"

namespace qbk {
namespace {

constexpr char kMagic[] = "qbkentry1 ";
constexpr size_t kHeaderSize = sizeof(kMagic) - 1 + 64 + 1;  // magic, digest, "\n"

// Makes `path` and the folders above it that are not there; each made
// with mode 0700 exactly when `only_owner`, whatever the umask.
Status MakeDirs(const std::string& path, bool only_owner = false) {
  std::string sofar;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      sofar = path.substr(0, i);
      const bool made = mkdir(sofar.c_str(), only_owner ? 0700 : 0755) == 0;
      if ((!made && errno != EEXIST) || (made && only_owner && chmod(sofar.c_str(), 0700) != 0)) {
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

// Writes `size` bytes at `data` to `fd`; 0, or the error that stopped it.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes `text` to a file beside `path` and renames it into place.
Status WriteReplacing(const std::string& path, const std::string& text) {
  const std::string tmp = TempPathBeside(path);
  int fd = CreateTempFile(tmp, O_WRONLY);
  if (fd < 0) return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), ErrnoText(errno).c_str());
  int err = WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(err).c_str());
  }
  return Status::OK();
}

// Where libarchive writes an entry: the file, the digest of what passes.
struct EntrySink {
  int fd;
  Sha256 digest;
  int err = 0;  // the error that stopped a write
};

la_ssize_t WriteToSink(struct archive*, void* data, const void* buf, size_t len) {
  auto* sink = static_cast<EntrySink*>(data);
  sink->err = WriteAll(sink->fd, static_cast<const char*>(buf), len);
  if (sink->err != 0) return -1;
  sink->digest.Update(std::string_view(static_cast<const char*>(buf), len));
  return static_cast<la_ssize_t>(len);
}

// Copies the data of the disk entry open in `disk` into `out`; stops,
// false, when the run is interrupted. The writer takes a sparse file's
// content whole and leaves its holes out of the entry, so a hole the disk
// reports is written as the zeros it reads as.
bool CopyData(struct archive* disk, struct archive* out) {
  static const char zeros[64 * 1024] = {0};
  const void* buf;
  size_t size;
  la_int64_t offset;
  la_int64_t done = 0;
  for (;;) {
    if (InterruptRequested()) return false;
    int r = archive_read_data_block(disk, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) return false;
    while (done < offset) {
      const size_t n = static_cast<size_t>(std::min<la_int64_t>(sizeof zeros, offset - done));
      if (archive_write_data(out, zeros, n) < 0) return false;
      done += static_cast<la_int64_t>(n);
    }
    if (archive_write_data(out, buf, size) < 0) return false;
    done = offset + static_cast<la_int64_t>(size);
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

// Whether the process `pid` is gone.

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
    if (ProcessGone(atol(name.c_str() + sizeof(kStagingPrefix) - 1))) {
      dead.push_back(work_dir + "/" + name);
    }
  }
  closedir(dir);
  for (const std::string& path : dead) RemoveTree(path);
}

// Removes the files that writers killed before renaming them left in
// `folder`: "*.tmp-*" whose process is gone (TempWriterGone), or not
// changed for a day before `now` (its process ID taken again since, or of
// another PID namespace), unless a live writer holds it (TempFileHeld).
void RemoveStaleWrites(const std::string& folder, int64_t now) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const int64_t day_ago = now - 24 * 3600;
  while (struct dirent* e = readdir(dir)) {
    if (strstr(e->d_name, ".tmp-") == nullptr) continue;
    struct stat st;
    const bool old =
        fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < day_ago;
    if ((old || TempWriterGone(e->d_name)) && !TempFileHeld(dirfd(dir), e->d_name)) {
      unlinkat(dirfd(dir), e->d_name, 0);
    }
  }
  closedir(dir);
}

// Puts `made` at `place`, whatever is there then: exchanged with it (what
// it held goes to where `made` was, in `staging`), or moved in where
// nothing is. Another process may make or take what is at `place` between
// two tries (a restore of the same output, a removal): then it tries again,
// a few times. 0, or the error that stopped it.
int SwapIn(const std::string& made, const std::string& place, const std::string& staging) {
  int err = 0;
  for (int tries = 0; tries < 8; ++tries) {
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0) return 0;
    err = errno;
    if (err != ENOENT && err != EINVAL) return err;
    if (err == EINVAL) {
      // No exchange on this file system: what is there is moved away first.
      const std::string old = staging + "/.old-" + randomIdentifier();
      if (rename(place.c_str(), old.c_str()) != 0 && errno != ENOENT) return errno;
    }
    if (rename(made.c_str(), place.c_str()) == 0) return 0;
    err = errno;
    if (err != ENOTEMPTY && err != EEXIST) return err;  // else made there meanwhile
  }
  return err;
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
  *out = std::make_unique<CacheStore>(dir, limit, &env);
  return Status::OK();
}

Status CacheStore::Has(const std::string& key, Presence* presence) {
  *presence = access(EntryPath(key).c_str(), R_OK) == 0 ? Presence::kThere : Presence::kMissing;
  return Status::OK();
}

Status CacheStore::Get(const std::string& key, bool* found) {
  *found = access(EntryPath(key).c_str(), R_OK) == 0;
  return Status::OK();
}

Status CacheStore::Put(const std::string&, const Logger&, bool* sent) {
  *sent = false;
  return Status::OK();
}

std::string CacheStore::EntryPath(const std::string& key) const {
  return dir_ + "/entries/" + key + ".entry";
}

Status CacheStore::Record(const std::string& work_dir, const std::vector<std::string>& outputs,
                          const std::string& key, const std::string& alias) {
  Status s = MakeFolder("entries");
  if (!s.ok()) return s;
  const std::string path = EntryPath(key);
  const std::string tmp = TempPathBeside(path);
  int fd = CreateTempFile(tmp, O_RDWR);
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
  const int err = WriteAll(fd, placeholder.data(), placeholder.size());
  if (err != 0) return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(), ErrnoText(err).c_str());
  EntrySink sink{fd, {}};
  ArchivePtr out(archive_write_new());
  archive_write_set_format_pax_restricted(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  // The system's error when a write failed, else the archive's own.
  auto unwritten = [&](struct archive* a) {
    return Errorf("cannot write [%s]: %s", ForLog(tmp).c_str(),
                  sink.err != 0 ? ErrnoText(sink.err).c_str() : ArchiveErrorText(a).c_str());
  };
  if (archive_write_open(out.get(), &sink, nullptr, WriteToSink, nullptr) != ARCHIVE_OK) {
    return unwritten(out.get());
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
      return Errorf("cannot read [%s]: %s", ForLog(abs).c_str(),
                    ArchiveErrorText(disk.get()).c_str());
    }
    for (;;) {
      if (InterruptRequested()) return Status::Interrupted();  // nothing kept
      struct archive_entry* entry = archive_entry_new();
      int r = archive_read_next_header2(disk.get(), entry);
      if (r == ARCHIVE_EOF) {
        archive_entry_free(entry);
        break;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        std::string why = ArchiveErrorText(disk.get());
        archive_entry_free(entry);
        return Errorf("cannot read [%s]: %s", ForLog(abs).c_str(), why.c_str());
      }
      std::string name = archive_entry_pathname(entry);
      if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
      while (name.size() > 1 && name.back() == '/') name.pop_back();  // a folder's
      archive_entry_set_pathname(entry, name.c_str());
      archive_read_disk_descend(disk.get());
      const bool written = archive_write_header(out.get(), entry) == ARCHIVE_OK;
      const bool copied =
          written && (archive_entry_filetype(entry) != AE_IFREG || CopyData(disk.get(), out.get()));
      archive_entry_free(entry);
      if (InterruptRequested()) return Status::Interrupted();
      if (!copied || sink.err != 0) {
        if (written && sink.err == 0 && archive_errno(out.get()) == 0) {
          return Errorf("cannot read [%s]: %s", ForLog(abs).c_str(),
                        ArchiveErrorText(disk.get()).c_str());
        }
        return unwritten(out.get());
      }
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK || sink.err != 0) return unwritten(out.get());
  const std::string header = kMagic + sink.digest.HexDigest() + "\n";
  const ssize_t n = pwrite(fd, header.data(), header.size(), 0);
  int last_err = n == static_cast<ssize_t>(header.size()) ? 0 : n < 0 ? errno : EIO;
  if (last_err == 0 && rename(tmp.c_str(), path.c_str()) != 0) last_err = errno;
  if (last_err != 0) {
    return Errorf("cannot write [%s]: %s", ForLog(path).c_str(), ErrnoText(last_err).c_str());
  }
  cleanup.keep = true;
  if (!alias.empty() && alias != key) {
    const std::string link_tmp = TempPathBeside(EntryPath(alias));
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
  if (s.IsInterrupted()) return s;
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
  auto source =
      std::make_unique<BoundedTarSource>([fd, &path](char* buffer, size_t size, std::string* why) {
        ssize_t n;
        do {
          n = read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) *why = "cannot read [" + ForLog(path) + "]: " + ErrnoText(errno);
        return n;
      });
  ArchivePtr in(archive_read_new());  // freed before its source
  archive_read_support_format_tar(in.get());
  if (source->Open(in.get()) != ARCHIVE_OK) {
    return damaged(ArchiveErrorText(in.get()));
  }
  ArchivePtr disk(archive_write_disk_new());
  int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK;
  if (geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  archive_write_disk_set_options(disk.get(), flags);
  uint64_t full_size = 0;  // of the files restored so far, their holes counted
  std::vector<std::pair<std::string, std::string>> links;  // each link made, and its target
  for (;;) {
    // Interrupted, nothing is swapped in: the outputs stay as they were.
    if (InterruptRequested()) return Status::Interrupted();
    struct archive_entry* entry = nullptr;
    int r = source->NextHeader(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return damaged(ArchiveErrorText(in.get()));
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
    // A sparse file counts at its full size: the holes a restore makes
    // take no room in the entry, and would otherwise take no end of it.
    if (type == AE_IFREG) {
      const la_int64_t size = archive_entry_size(entry);
      full_size += size > 0 ? static_cast<uint64_t>(size) : 0;
      if (full_size > limit_) {
        return damaged("[" + ForLog(rel) + "] would take more than the cache may hold (" +
                       std::to_string(limit_) + " bytes)");
      }
    }
    // A link out would take a later reader of the output out of the tree.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !LinkStaysInside(rel, target)) {
        return damaged("[" + ForLog(rel) + "] is a symbolic link to [" +
                       ForLog(target != nullptr ? target : "") +
                       "], outside the working directory");
      }
      links.emplace_back(rel, target);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID});
    archive_entry_set_pathname(entry, (staging + "/" + rel).c_str());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      return Errorf("cannot restore [%s]: %s", ForLog(rel).c_str(),
                    ArchiveErrorText(disk.get()).c_str());
    }
    if (type == AE_IFREG) {
      bool sparse = false;
      s = ReadMemberData(
          in.get(), archive_entry_size(entry), true,
          [&](const void* buf, size_t size, int64_t offset) {
            if (archive_write_data_block(disk.get(), buf, size, offset) >= 0) return Status::OK();
            return Errorf("cannot restore [%s]: %s", ForLog(rel).c_str(),
                          ArchiveErrorText(disk.get()).c_str());
          },
          &sparse);
      if (!s.ok()) return s;
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      return Errorf("cannot restore [%s]: %s", ForLog(rel).c_str(),
                    ArchiveErrorText(disk.get()).c_str());
    }
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    return Errorf("cannot restore: %s", ArchiveErrorText(disk.get()).c_str());
  }
  // A link that climbs from where another link of the entry leads is
  // known to stay inside only once every link is known.
  std::set<std::string> link_paths;
  for (const auto& [rel, target] : links) link_paths.insert(rel);
  for (const auto& [rel, target] : links) {
    if (!LinkStaysInside(rel, target, &link_paths)) {
      return damaged("[" + ForLog(rel) + "] is a symbolic link to [" + ForLog(target) +
                     "], outside the working directory");
    }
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
      if (const int err = SwapIn(made, place, staging); err != 0) {
        return Errorf("cannot restore [%s]: %s", ForLog(output).c_str(), ErrnoText(err).c_str());
      }
    } else if (there) {
      const std::string old = staging + "/.old-" + randomIdentifier();
      if (rename(place.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        return Errorf("cannot replace [%s]: %s", ForLog(output).c_str(), ErrnoText(errno).c_str());
      }
    }
  }
  return Status::OK();
}

std::string CacheStore::NewEntryPath(const std::string& key) {
  if (!MakeFolder("entries").ok()) return "";
  return TempPathBeside(EntryPath(key));
}

Status CacheStore::Install(const std::string& key, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errorf("cannot read [%s]: %s", ForLog(path).c_str(), ErrnoText(errno).c_str());
  char header[kHeaderSize];
  std::string digest;
  Status read_whole;
  const bool whole = read(fd, header, kHeaderSize) == static_cast<ssize_t>(kHeaderSize) &&
                     std::string_view(header, sizeof(kMagic) - 1) == kMagic &&
                     (read_whole = Sha256OfFd(fd, path, &digest)).ok() &&
                     std::string_view(header + sizeof(kMagic) - 1, 64) == digest &&
                     fchmod(fd, 0600) == 0;  // however it was written
  close(fd);
  if (read_whole.IsInterrupted()) {
    unlink(path.c_str());
    return read_whole;
  }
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
  std::map<std::string, std::string> fields;
  if (!ReadTextRecord(text, &fields).ok()) return;
  for (const char* name : {"image_id", "description", "key_before", "key_after", "outputs"}) {
    if (fields.count(name) == 0) return;
  }
  out->image_id = fields["image_id"];
  out->description = fields["description"];
  out->key_before = fields["key_before"];
  out->key_after = fields["key_after"];
  out->outputs = fields["outputs"];
  out->format = fields["format"];
  if (out->format != kStateFormat) {
    // Keys made otherwise: none of them can be this version's.
    out->key_before.clear();
    out->key_after.clear();
  }
  *found = true;
}

Status CacheStore::SaveState(const std::string& id, const StepState& state) {
  Status s = MakeFolder("state");
  if (!s.ok()) return s;
  return WriteReplacing(dir_ + "/state/" + id + ".json",
                        TextRecordJson({{"image_id", state.image_id},
                                        {"description", state.description},
                                        {"key_before", state.key_before},
                                        {"key_after", state.key_after},
                                        {"outputs", state.outputs},
                                        {"format", kStateFormat}}));
}

std::string CacheStore::ListingPath(const std::string& name) const {
  return dir_ + "/listings/" + name;
}

void CacheStore::MakeListingFolder() {
  (void)MakeFolder("listings");  // a writer there says what failed
}

std::string CacheStore::LoadImage(const std::string& key) const {
  std::string text, why;
  if (ReadSmallFile(dir_ + "/images/" + key, 4096, &text, &why) != SmallFile::kRead) return "";
  // "sha256:" and 64 hex digits, or nothing.
  if (!IsSha256Digest(text)) return "";
  return text;
}

Status CacheStore::SaveImage(const std::string& key, const std::string& image_id) {
  Status s = MakeFolder("images");
  if (!s.ok()) return s;
  return WriteReplacing(dir_ + "/images/" + key, image_id);
}

Status CacheStore::MakeFolder(const std::string& name) const {
  Status s = MakeDirs(dir_ + "/" + name, true);
  // A store an older version made may be open to others: closed.
  struct stat st;
  if (s.ok() && stat(dir_.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      chmod(dir_.c_str(), st.st_mode & 0700) != 0) {
    s = Errorf("cannot make [%s] private: %s", ForLog(dir_).c_str(), ErrnoText(errno).c_str());
  }
  return s;
}

void CacheStore::RemoveLeftovers() {
  for (const char* folder : {"/entries", "/state", "/listings", "/images"}) {
    RemoveStaleWrites(dir_ + folder, env_->WallSeconds());
  }
}

void CacheStore::Trim() {
  RemoveLeftovers();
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
