/*
 * Turns the working directory and the control file's paths into absolute paths. Resolve builds on
 * Absolute, so a failed lookup of the current directory fails both, but only for a relative path
 * under a relative, local working directory. CheckRemoteRoot is a separate step, given the path as
 * written together with what Resolve made of it.
 */
#include "context/work_dir.h"

#include "util/paths.h"

namespace qbk {

Status WorkDir::Absolute(std::string* out) const {
  if (!given_.empty() && given_[0] == '/') {
    *out = given_;
    return Status::OK();
  }
  std::string base = "/";
  if (!remote_) {
    Status s = env_->CurrentDirectory(&base);
    if (!s.ok()) return s;
  }
  *out = JoinPath(base, given_);
  return Status::OK();
}

Status WorkDir::Resolve(const std::string& path, std::string* out) const {
  if (!path.empty() && path[0] == '/') {
    *out = path;
    return Status::OK();
  }
  std::string base;
  Status s = Absolute(&base);
  if (!s.ok()) return s;
  *out = JoinPath(base, path);
  return Status::OK();
}

Status WorkDir::CheckRemoteRoot(const char* what, const std::string& given_path,
                                const std::string& resolved) const {
  bool relative = given_path.empty() || given_path[0] != '/';
  bool work_dir_relative = given_.empty() || given_[0] != '/';
  // Refusal needs every condition: against a remote engine, ".." under "tmp" resolves to "/" and
  // fails, while ".." under "/tmp" passes.
  if (!remote_ || !relative || !work_dir_relative || resolved != "/") return Status::OK();
  return Errorf(
      "%s [%s] resolves to the root [/] of the engine's host, since the working directory [%s] "
      "is relative; give the engine host's directory as an absolute -w or QUILLBECK_WORKDIR",
      what, given_path.c_str(), given_.c_str());
}

}  // namespace qbk
