#include "pack/packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "log/qlog.h"
#include "log/status_line.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

// How deep directories may nest below the source: an engine extracts paths
// of at most 4096 bytes, which no deeper tree fits, whatever its names.
constexpr size_t kMaxDepth = 2048;

Status OsError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), ErrnoText(err).c_str());
}

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Walks the tree through open directories: every entry is examined and
// opened relative to its parent's descriptor and never followed when it is
// a symbolic link, so paths of any length work and a directory swapped for
// a link while the walk runs is not followed out of the tree.
class Walker {
 public:
  // With `predict`, regular files the watcher knows are not opened.
  Walker(TarWriter* tar, const std::string& source, const std::string& target,
         const PackOptions& options, bool predict)
      : tar_(tar),
        source_(source),
        target_(target),
        options_(options),
        watcher_(options.watcher),
        predict_(predict),
        buffer_(new char[kCopyBuffer]) {}

  // Visits the source and everything below it, depth first, each
  // directory's entries in byte order. The walk keeps its own stack of open
  // directories, never recursing, so a deep tree costs no thread stack; a
  // tree deeper than kMaxDepth fails, since no engine could extract it.
  Status Walk() {
    std::vector<std::unique_ptr<Directory>> stack;
    std::unique_ptr<Directory> opened;
    Status s = Enter(AT_FDCWD, source_.c_str(), source_, "", &opened);
    if (!s.ok()) return s;
    if (opened) stack.push_back(std::move(opened));
    while (!stack.empty()) {
      Directory& top = *stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& name = top.names[top.next++];
      s = Enter(top.fd.get(), name.c_str(), JoinPath(top.path, name),
                top.rel.empty() ? name : top.rel + "/" + name, &opened);
      if (!s.ok()) return s;
      if (!opened) continue;
      if (stack.size() > kMaxDepth) {
        return Errorf(
            "%s: directories nested deeper than %zu levels, more than an engine can extract "
            "(paths of at most 4096 bytes)",
            stack.size() > 1 ? stack[1]->path.c_str() : source_.c_str(), kMaxDepth);
      }
      stack.push_back(std::move(opened));
    }
    return Status::OK();
  }

 private:
  // An open directory of the walk and the entries still to visit.
  struct Directory {
    explicit Directory(int d) : fd(d) {}
    Fd fd;
    std::string path;
    std::string rel;  // relative to the source
    std::vector<std::string> names;
    size_t next = 0;
  };

  // Visits the entry `name` of the directory `dir` (AT_FDCWD for the
  // source), whose whole path is `path` (`rel` below the source): writes
  // its header (and contents). A directory is left open in *opened, with
  // its entries, for the walk to go into; for anything else *opened is
  // null.
  Status Enter(int dir, const char* name, const std::string& path, const std::string& rel,
               std::unique_ptr<Directory>* opened) {
    opened->reset();
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError("lstat", path, errno);
    if (options_.observer) options_.observer(path);
    if (S_ISREG(st.st_mode)) return VisitFile(dir, name, path, rel, st);
    if (!S_ISDIR(st.st_mode)) return Visit(dir, name, path, rel, st);
    auto d = std::make_unique<Directory>(
        openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (d->fd.get() < 0) return OsError("open", path, errno);
    // The header describes the directory that was opened.
    if (fstat(d->fd.get(), &st) != 0) return OsError("stat", path, errno);
    Status s = Visit(dir, name, path, rel, st);
    if (!s.ok()) return s;
    s = ReadNames(d->fd.get(), path, &d->names);
    if (!s.ok()) return s;
    d->path = path;
    d->rel = rel;
    *opened = std::move(d);
    return Status::OK();
  }

  static Status ReadNames(int dir, const std::string& path, std::vector<std::string>* names) {
    // The stream takes its own descriptor, so that the directory's stays open.
    Fd own(dup(dir));
    if (own.get() < 0) return OsError("open", path, errno);
    DIR* d = fdopendir(own.get());
    if (d == nullptr) return OsError("open", path, errno);
    own.release();
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err != 0) return OsError("readdirent", path, err);
    std::sort(names->begin(), names->end());  // byte order
    return Status::OK();
  }

  // A regular file: opened first, so that the header, the capabilities and
  // the contents all come from the file that is read.
  // A prediction asks the watcher first whether it must be read at all.
  Status VisitFile(int dir, const char* name, const std::string& path, const std::string& rel,
                   struct stat st) {
    if (predict_ && watcher_->Known(rel, HeaderOf(path, st), st)) return Status::OK();
    const int64_t opened = watcher_ != nullptr ? options_.env->WallNanos() : 0;
    Fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return OsError("open", path, errno);
    if (fstat(fd.get(), &st) != 0) return OsError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("%s: changed while being packed", path.c_str());
    TarHeader h = HeaderOf(path, st);
    Status s = ReadCapability(fd.get(), path, &h.capability);
    if (s.ok()) s = tar_->WriteHeader(h);
    if (s.ok() && watcher_ != nullptr) watcher_->Entry(rel, h, st, opened);
    if (s.ok()) s = CopyContents(fd.get(), path, st.st_size);
    return s;
  }

  // Anything but a regular file: nothing is opened but directories.
  Status Visit(int dir, const char* name, const std::string& path, const std::string& rel,
               const struct stat& st) {
    TarHeader h = HeaderOf(path, st);
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
        break;
      case S_IFLNK: {
        Status s = ReadLink(dir, name, path, st, &h.link);
        if (!s.ok()) return s;
        break;
      }
      case S_IFSOCK:
        return Errorf("cannot pack [%s]: sockets are not supported", Shown(path, rel).c_str());
      default:
        return Errorf("archive/tar: unknown file mode %o", static_cast<unsigned>(st.st_mode));
    }
    Status s = tar_->WriteHeader(h);
    if (s.ok() && watcher_ != nullptr) watcher_->Entry(rel, h, st, 0);
    return s;
  }

  // The entry `rel` as the user named the source, when known.
  std::string Shown(const std::string& path, const std::string& rel) const {
    if (options_.declared.empty()) return path;
    return rel.empty() ? options_.declared : JoinPath(options_.declared, rel);
  }

  TarHeader HeaderOf(const std::string& path, const struct stat& st) const {
    TarHeader h;
    h.name = preparePathForTarHeader(path, source_, target_, options_.warn);
    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        h.type = TarHeader::kRegular;
        h.size = st.st_size;
        break;
      case S_IFDIR:
        h.type = TarHeader::kDirectory;
        break;
      case S_IFLNK:
        h.type = TarHeader::kSymlink;
        break;
      case S_IFCHR:
        h.type = TarHeader::kCharDevice;
        h.devmajor = major(st.st_rdev);
        h.devminor = minor(st.st_rdev);
        break;
      case S_IFBLK:
        h.type = TarHeader::kBlockDevice;
        h.devmajor = major(st.st_rdev);
        h.devminor = minor(st.st_rdev);
        break;
      case S_IFIFO:
        h.type = TarHeader::kFifo;
        break;
    }
    h.mode = st.st_mode & 07777;
    h.uid = options_.owner ? options_.owner->uid : st.st_uid;
    h.gid = options_.owner ? options_.owner->gid : st.st_gid;
    h.mtime = st.st_mtim.tv_sec;
    return h;
  }

  // Only file capabilities cross into the image; other extended attributes
  // (SELinux labels, user attributes, ACLs) belong to this host.
  static Status ReadCapability(int fd, const std::string& path, std::string* out) {
    char value[256];  // a capability set takes at most 24 bytes
    ssize_t n = fgetxattr(fd, "security.capability", value, sizeof(value));
    if (n >= 0) {
      out->assign(value, static_cast<size_t>(n));
      return Status::OK();
    }
    if (errno == ENODATA || errno == ENOTSUP) return Status::OK();
    return OsError("getxattr", path, errno);
  }

  static Status ReadLink(int dir, const char* name, const std::string& path, const struct stat& st,
                         std::string* out) {
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      ssize_t n = readlinkat(dir, name, target.data(), target.size());
      if (n < 0) return OsError("readlink", path, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        *out = std::move(target);
        return Status::OK();
      }
      target.resize(target.size() * 2);  // the link changed while we looked
    }
  }

  // Copies exactly `size` bytes of the file into the open entry.
  Status CopyContents(int fd, const std::string& path, off_t size) {
    off_t left = size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<off_t>(left, kCopyBuffer));
      ssize_t n = read(fd, buffer_.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("read", path, errno);
      }
      if (n == 0) {
        // The header promised more; the writer pads the entry with zeros so
        // the archive stays whole, and the packing fails.
        return Errorf("%s: file shrank while being packed (%lld of %lld bytes)", path.c_str(),
                      static_cast<long long>(size - left), static_cast<long long>(size));
      }
      Status s = tar_->WriteData(buffer_.get(), static_cast<size_t>(n));
      if (!s.ok()) return s;
      if (watcher_ != nullptr) watcher_->Contents(buffer_.get(), static_cast<size_t>(n));
      left -= n;
    }
    return Status::OK();
  }

  TarWriter* tar_;
  const std::string& source_;
  const std::string& target_;
  const PackOptions& options_;
  PackWatcher* watcher_;
  const bool predict_;
  std::unique_ptr<char[]> buffer_;
};

// `path` relative to `base`, lexically; false when it does not lie below.
bool Relative(const std::string& base, const std::string& path, std::string* out) {
  std::string b = CleanPath(base);
  std::string p = CleanPath(path);
  if (p == b) {
    out->assign(1, '.');
    return true;
  }
  if (b == ".") {
    if (p[0] == '/' || p == ".." || StartsWith(p, "../")) return false;
    *out = p;
    return true;
  }
  std::string prefix = b == "/" ? "/" : b + "/";
  if (!StartsWith(p, prefix)) return false;
  *out = p.substr(prefix.size());
  return true;
}

}  // namespace

Status rebaseFilename(const std::string& base, const std::string& new_base, const std::string& path,
                      std::string* out) {
  std::string rel;
  if (!Relative(base, path, &rel)) {
    return Errorf("Rel: can't make %s relative to %s", path.c_str(), base.c_str());
  }
  *out = JoinPath(new_base, rel);
  return Status::OK();
}

std::string preparePathForTarHeader(const std::string& path, const std::string& source,
                                    const std::string& target, const Logger& warn) {
  std::string trimmed = !target.empty() && target[0] == '/' ? target.substr(1) : target;
  std::string name;
  Status s = rebaseFilename(source, trimmed, path, &name);
  if (!s.ok()) {
    warn.Logf("Unable to relativize %s with base %s: %s", path.c_str(), source.c_str(),
              s.message().c_str());
    name = JoinPath(trimmed, "");
  }
  return name.empty() ? "." : name;
}

namespace {

Status Pack(const std::string& source, const ArchiveWriter& write, const std::string& target,
            const PackOptions& options, bool predict) {
  TarWriter tar(write);
  Status s;
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    s = OsError("stat", source, errno);
  } else {
    Walker walker(&tar, source, target, options, predict);
    s = walker.Walk();
  }
  // The end-of-archive marker also after a failure; its outcome matters
  // only when all else went well.
  Status closed = tar.Close();
  return s.ok() ? closed : s;
}

}  // namespace

Status packItUp(const std::string& source, const ArchiveWriter& write, const std::string& target,
                const PackObserver& observer) {
  PackOptions options;
  options.observer = observer;
  return Pack(source, write, target, options, false);
}

Status packItUp(const std::string& source, const ArchiveWriter& write, const std::string& target,
                const PackOptions& options) {
  return Pack(source, write, target, options, false);
}

Status predictPack(const std::string& source, const std::string& target,
                   const PackOptions& options) {
  // The headers are still made, so that one a pack could not write fails
  // here too; the bytes go nowhere.
  return Pack(
      source, [](const char*, size_t) { return true; }, target, options, true);
}

bool PackingDenied(const Status& s) {
  // Every error of the walk that comes of a system call ends in its reason.
  return EndsWith(s.message(), ": " + ErrnoText(EACCES)) ||
         EndsWith(s.message(), ": " + ErrnoText(EPERM));
}

PackingJob::PackingJob(std::string source, std::string target, PackOptions options)
    : worker_(&PackingJob::Work, this, std::move(source), std::move(target), std::move(options)) {}

PackingJob::~PackingJob() { (void)Finish(); }  // a result nobody asked for

void PackingJob::Work(std::string source, std::string target, PackOptions options) {
  Status s;
  {
    // On a terminal: the entries packed and the bytes sent so far, as the
    // engine takes them (the pipe holds little), and the rate.
    StatusLine status;
    int64_t entries = 0, bytes = 0;
    if (status.active()) {
      options.observer = [&entries, seen = std::move(options.observer)](const std::string& path) {
        ++entries;
        if (seen) seen(path);
      };
    }
    s = packItUp(
        source,
        [this, &status, &entries, &bytes](const char* data, size_t size) {
          if (!pipe_.Write(data, size)) {
            refused_ = true;
            return false;
          }
          bytes += static_cast<int64_t>(size);
          if (status.Due()) {
            status.Show("Packing: " + std::to_string(entries) + " files, " + HumanBytes(bytes) +
                        " sent, " + status.Rate(bytes));
          }
          return true;
        },
        target, options);
  }
  if (s.ok()) {
    options.debug.Logf("Packing succeeded");
  } else {
    options.debug.Logf("Packing failed due to %s", s.message().c_str());
  }
  result_ = std::move(s);
  reader_went_away_ = refused_ && !result_.ok();
  pipe_.CloseWriter();
}

Status PackingJob::Finish() {
  if (!finished_) {
    finished_ = true;
    pipe_.CloseReader();
    if (worker_.joinable()) worker_.join();
  }
  return result_;
}

}  // namespace qbk
