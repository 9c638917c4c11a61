// Registry credentials: found in the environment variable QUILLBECK_AUTH
// (credential URIs separated by single blanks) or the settings file
// ".quillbeck" in the home directory ({"auths": ["URI", ...]}). A credential
// URI reads scheme://USER[:PASSWORD]@HOST[:PORT][/PATH][?email=ADDRESS].
//
// Nothing of a credential ever reaches the log or an error message.
//
// Thread safety: every function here, and every call of a CredentialSource
// (or of copies of one), may be made from several threads at once. A
// lookup keeps nothing between calls: it reads the Env and the files
// afresh, and each credential helper it asks runs as a process of its own
// with pipes of its own (credential_helper.h).
#ifndef QUILLBECK_AUTH_AUTH_H_
#define QUILLBECK_AUTH_AUTH_H_

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_client.h"
#include "util/env.h"
#include "util/status.h"

namespace qbk {

// The public registry's index address: its host and path. An empty server
// name stands for it in lookups; a found entry is returned with "https://"
// in front.
extern const char kIndexServer[];

// The record of one credential entry.
struct authenticationInfo {
  RegistryAuth auth;

  // Reads a credential URI. Fails with "invalid authentication URI" when it
  // has no user information, or with the parser's reason.
  Status UnmarshalString(const std::string& text);
};

// The outcome of a lookup: the credentials (empty when none were found).
struct Credentials {
  RegistryAuth auth;
  bool found = false;
};

// Where the lookup finds its entries: the variables QUILLBECK_AUTH, HOME
// (which locates the settings file), DOCKER_CONFIG and PATH (the engine
// client's settings and its credential helpers) of an Env, read at each
// lookup. A plain value; cheap to copy.
class CredentialSource {
 public:
  // `env` is not owned and must outlive every copy.
  explicit CredentialSource(const Env* env) : env_(env) {}

  // Looks up the credentials for `server` (empty for the public registry):
  // first QUILLBECK_AUTH, then $HOME/.quillbeck. Nothing found is no error.
  [[nodiscard]] Status ForServer(const std::string& server, Credentials* out) const;

  // After a pull or push to `server` (empty for the public registry) failed
  // without credentials: one line that names the host looked up and the
  // places credentials come from, and the entries, if any, for the same
  // host spelt otherwise (localhost against 127.0.0.1). Never a secret.
  std::string LookupHint(const std::string& server) const;

 private:
  const Env* env_;
};

// The lookup of CredentialSource::ForServer with variables from `getenv`.
Status ForServerWith(const std::string& server, const Env& env, Credentials* out);

// The lookup hint of CredentialSource::LookupHint with variables from
// `getenv`.
std::string LookupHintWith(const std::string& server, const Env& env);

// Logs a warning for each entry of QUILLBECK_AUTH that cannot be read,
// naming its position and the host after its last "@", never the rest: a
// malformed entry would otherwise be found only when a pull or push needs
// credentials, after the work before it.
void WarnAboutUnreadableEnvEntries(const Env& env);

// Whether two registry hosts ("HOST[:PORT]") name the same host spelt
// otherwise: letters in another case, or two names of the loopback host
// (localhost, 127.0.0.1, [::1]) with the same port.
bool SameHostSpeltOtherwise(const std::string& a, const std::string& b);

// The entries of a settings file's text; fails when it is not such a file.
// `path` names the file in errors.
Status getAllFrom(std::istream& in, const std::string& path, std::vector<authenticationInfo>* out);
// The same for the text of a settings file.
Status getAllFromText(const std::string& text, const std::string& path,
                      std::vector<authenticationInfo>* out);

}  // namespace qbk

#endif  // QUILLBECK_AUTH_AUTH_H_
