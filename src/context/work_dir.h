// The working directory of a run and its rules: how a path of the control
// file becomes a path of the engine's host, and when such a path would hand
// a remote host's root to a container. Used by run steps, wraps and the
// remote wrap alike.
#ifndef QUILLBECK_CONTEXT_WORK_DIR_H_
#define QUILLBECK_CONTEXT_WORK_DIR_H_

#include <string>

#include "util/env.h"
#include "util/status.h"

namespace qbk {

class WorkDir {
 public:
  // `given` is the working directory as start-up took it (it may be
  // relative, such as "."); `remote` tells an engine reached over TCP,
  // whose paths are those of another host; `env` (not owned, must outlive
  // the WorkDir) gives the current directory.
  WorkDir(std::string given, bool remote, const Env* env)
      : given_(std::move(given)), remote_(remote), env_(env) {}

  const std::string& given() const { return given_; }
  bool remote() const { return remote_; }

  // The working directory as an absolute path: joined to the current
  // directory, or to "/" when the engine is remote.
  Status Absolute(std::string* out) const;

  // `path` of the control file as a path of the engine's host: unchanged
  // when absolute, else joined to Absolute().
  Status Resolve(const std::string& path, std::string* out) const;

  // Against a remote engine, a relative path resolves against the root of
  // the engine's host. Fails when `given_path` (a path of the control file,
  // or the working directory itself) resolved to that root, `resolved` =
  // "/", only because it and the working directory are relative: such a
  // step would hand the whole host to a container. "/" given on purpose
  // passes. `what` names the path in the message.
  Status CheckRemoteRoot(const char* what, const std::string& given_path,
                         const std::string& resolved) const;

 private:
  std::string given_;
  bool remote_;
  const Env* env_;
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_WORK_DIR_H_
