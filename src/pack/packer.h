// Packing a directory tree into an uncompressed tar stream (ustar, with pax
// extended headers where a name or link target does not fit), its entry
// names moved under a target directory, for an engine's import or upload.
//
// The archive holds one entry per path, the source itself first, then depth
// first with the names of each directory in byte order. Paths are examined
// without following symbolic links; headers come from their status: mode
// with the set-user-ID, set-group-ID and sticky bits, numeric owner and
// group with empty names, modification time, link target, size 0 for all
// but regular files. Only regular files are ever opened, so a named pipe or
// a device is stored but never read.
#ifndef QUILLBECK_PACK_PACKER_H_
#define QUILLBECK_PACK_PACKER_H_

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine_client.h"
#include "log/qlog.h"
#include "pack/byte_pipe.h"
#include "pack/tar_writer.h"
#include "util/env.h"
#include "util/status.h"

namespace qbk {

// `path` made relative to `base` (both cleaned lexically; `base` itself
// gives ".") and joined under `new_base`, cleaned. Fails when `path` does
// not lie under `base`.
Status rebaseFilename(const std::string& base, const std::string& new_base, const std::string& path,
                      std::string* out);

// The entry name of the walked `path`: one leading "/" of `target` dropped,
// then rebased from `source` to it. "", "/" give "." for the source itself;
// "/app", "app" and "/app/" give "app"; "//app" gives "/app". Should the
// path not lie under the source, logs "Unable to relativize ..." to `warn`
// and uses an empty relative path.
std::string preparePathForTarHeader(const std::string& path, const std::string& source,
                                    const std::string& target, const Logger& warn = Warn);

// Writes the whole archive of `source` under `target` to `write`, ended by
// the end-of-archive marker also after a failure. The error of the first
// failure ends the archive there: "stat SOURCE: ...", "lstat PATH: ...",
// "open PATH: ...", "readlink PATH: ...", "cannot pack [PATH]: sockets
// are not supported" (PATH as declared, see PackOptions), a refused
// stream, or
// "PATH: file shrank while being packed". A file is never stored with more
// or fewer bytes than its header announces.
//
// Paths of any length pack: the walk opens each directory and examines its
// entries relative to it, never following a symbolic link, so an entry
// swapped for a link during the walk is stored as the link or fails the
// packing; nothing outside the tree is read. A regular file's
// "security.capability" attribute is stored with it; no other extended
// attribute is.
//
// `observer`, when set, is called with each path right after it was
// examined and before it is opened: a seam for tests that change the tree
// at that moment.
using PackObserver = std::function<void(const std::string& path)>;

// The owner and group every entry is packed with, instead of its own.
struct PackOwner {
  int64_t uid = 0;
  int64_t gid = 0;
};

// Sees what a walk packs, entry by entry in the archive's order: the seam
// through which the digest of what was packed is taken, and predicted.
// Called on the walking thread only. `rel` is the entry's path relative to
// the source ("" for the source itself), "/"-separated; the walk meets the
// entries in the order of their paths compared component by component.
class PackWatcher {
 public:
  virtual ~PackWatcher() = default;
  // Asked by predictPack only, before the regular file `rel` is opened:
  // `h` is its header from the status `st` (lstat), without its
  // capability. True when the watcher already knows the capability and the
  // contents as a pack would write them: the walk then neither opens the
  // file nor calls Entry for it.
  virtual bool Known(const std::string& rel, const TarHeader& h, const struct stat& st) = 0;
  // An entry's header as written, with the status it was made from; for a
  // regular file also the wall clock (ns) just before it was opened, and
  // then its contents follow through Contents.
  virtual void Entry(const std::string& rel, const TarHeader& h, const struct stat& st,
                     int64_t opened_ns) = 0;
  // The next bytes of the last regular file's contents, as written.
  virtual void Contents(const char* data, size_t size) = 0;
};

struct PackOptions {
  // Every entry gets this owner and group; unset: each its own.
  std::optional<PackOwner> owner;
  // How the source is named in the error of an entry that cannot be packed
  // ("cannot pack [NAME/REL]: ..."): as the user declared it. Empty: its
  // path.
  std::string declared;
  // Sees every entry as it is written, when set.
  PackWatcher* watcher = nullptr;
  // Whose wall clock tells the watcher when a file was opened; not owned.
  const Env* env = RealEnv();
  PackObserver observer;
  // Where the packer's own lines go: those of the step that packs.
  Logger debug = Debug;
  Logger warn = Warn;
};

Status packItUp(const std::string& source, const ArchiveWriter& write, const std::string& target,
                const PackObserver& observer = nullptr);
Status packItUp(const std::string& source, const ArchiveWriter& write, const std::string& target,
                const PackOptions& options);

// Walks `source` as packItUp would pack it under `target`, writing nothing:
// each entry goes to `options.watcher` (which must be set) as packItUp
// would give it, but a regular file the watcher says it Known is not
// opened. Fails as packItUp does.
Status predictPack(const std::string& source, const std::string& target,
                   const PackOptions& options);

// A packing worker (packInto): packs `source` under `target` on its own
// thread into a pipe whose reading end is stream(). Not copyable; the
// destructor releases and joins the worker if Finish was not called.
//
// Every caller must judge the engine call by the packing result as well:
// after a failed pack the engine still receives a well-formed archive (it
// ends where the failure happened), so the engine call alone may report
// success for a tree that was packed only in part. The wrap step combines
// the two in PackedCallResult; a new caller does the same.
class PackingJob {
 public:
  // `options.watcher`, when set, must outlive the job; it is called on
  // the worker's thread until Finish returns.
  PackingJob(std::string source, std::string target, PackOptions options = {});
  ~PackingJob();
  PackingJob(const PackingJob&) = delete;
  PackingJob& operator=(const PackingJob&) = delete;

  // The archive, for the engine call's request body.
  StreamSource* stream() { return &source_; }

  // Call once the engine call returned: closes the reading end (so a
  // worker still writing fails at its next write and ends), joins the
  // worker and returns the packing result. The worker logs "Packing
  // succeeded" or "Packing failed due to MESSAGE" (DEBU).
  Status Finish();

  // After Finish: whether packing failed only because the reading end was
  // closed before the archive was complete (the engine call ended early).
  bool ReaderWentAway() const { return reader_went_away_; }

 private:
  void Work(std::string source, std::string target, PackOptions options);

  BytePipe pipe_;
  PipeSource source_{&pipe_};
  Status result_;
  bool refused_ = false;  // a write found the reading end closed
  bool reader_went_away_ = false;
  bool finished_ = false;
  std::thread worker_;
};

// Whether a packing error is a denied access (open, read or list refused
// with EACCES or EPERM): the one failure that another user, such as the
// engine's, may not meet.
bool PackingDenied(const Status& s);

}  // namespace qbk

#endif  // QUILLBECK_PACK_PACKER_H_
