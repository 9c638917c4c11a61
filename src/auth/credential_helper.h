// Credential helpers of the engine client's ecosystem: a program named
// docker-credential-NAME that, asked "get" with a registry's server on its
// standard input, prints {"ServerURL": ..., "Username": ..., "Secret": ...}.
//
// The helper runs with the process's environment, its standard error
// discarded; it is killed once the time bound passes. Nothing it prints is
// ever logged.
//
// Thread safety: helpers may be asked from several threads at once; each
// call starts its own process, whose pipes no other helper inherits
// (close-on-exec), and waits for that process alone.
#ifndef QUILLBECK_AUTH_CREDENTIAL_HELPER_H_
#define QUILLBECK_AUTH_CREDENTIAL_HELPER_H_

#include <chrono>
#include <string>

#include "util/env.h"
#include "util/status.h"

namespace qbk {

struct HelperCredentials {
  std::string username;
  std::string secret;
  bool found = false;
};

// Finds docker-credential-`name` in the directories of `path` (a PATH
// value) and asks it for the credentials of `server`, waiting at most
// `timeout` by the steady clock of `env`. A helper that answers that it
// has none ("credentials not found ...") leaves out->found false and is no
// error. Fails, with a message that
// names the helper but nothing it printed, when the name is not a plain
// name, the helper is not found, cannot be started, fails, prints no such
// record, or does not answer and exit in time; returns Status::Interrupted()
// when the run is interrupted while it waits. The helper never outlives the
// call.
Status GetFromHelper(const std::string& name, const std::string& server, const std::string& path,
                     std::chrono::milliseconds timeout, const Env& env, HelperCredentials* out);

}  // namespace qbk

#endif  // QUILLBECK_AUTH_CREDENTIAL_HELPER_H_
