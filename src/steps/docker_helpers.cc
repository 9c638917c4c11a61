/*
 * Creates a step's container under a random name, pulling the image when the engine reports it
 * missing, and words the warning for a failed pull. createContainer tries the create, then pulls
 * and creates again if needed; when the pull fails without an interruption, SayNotInTheEngine
 * looks through the engine's images for a similar name to suggest.
 */
#include "steps/docker_helpers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/qlog.h"
#include "steps/pull.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {

std::string CreatedContainer::Label() const { return ID.substr(0, 12) + " " + Name; }

namespace {

// A name as the user would write it: without the prefixes an engine may
// add (Podman's "localhost/", the public registry's).
std::string ShortName(const std::string& name) {
  // The longer prefix comes before "docker.io/" and the first match returns:
  // "docker.io/library/alpine" becomes "alpine", not "library/alpine".
  for (const char* prefix : {"localhost/", "docker.io/library/", "docker.io/"}) {
    if (StartsWith(name, prefix)) return name.substr(strlen(prefix));
  }
  return name;
}

}  // namespace

void SayNotInTheEngine(EngineClient* client, const std::string& image, const StepLog& log) {
  std::vector<std::string> names;
  std::string closest;
  // When the list cannot be read, closest stays empty and the warning goes out without a
  // suggestion.
  if (client->ListImages(&names).ok()) {
    for (std::string& name : names) name = ShortName(name);
    std::sort(names.begin(), names.end());
    closest = Closest(ShortName(WithDefaultTag(image)), names);
  }
  log.warn().Logf("Image [%s] is not in the engine, and could not be pulled%s", image.c_str(),
                  closest.empty() ? "" : ("; the engine has [" + closest + "]").c_str());
}

Status createContainer(EngineClient* client, const CredentialSource& credentials,
                       const Config& config, const HostConfig& host, CreatedContainer* out,
                       const StepLog& log) {
  CreatedContainer c;
  c.Name = "step-" + randomIdentifier();
  auto create = [&] {
    if (InterruptRequested()) return Status::Interrupted();
    CleanupScope whole_request;  // the answer carries the ID
    return client->CreateContainer(c.Name, config, host, &c.ID);
  };
  log.debug().Logf("Creating container [%s]", c.Name.c_str());
  Status s = create();
  if (s.IsNoSuchImage()) {
    log.debug().Logf("Image [%s] not present, pulling it", config.Image.c_str());
    s = pull(client, credentials, config.Image, log);
    if (!s.ok()) {
      if (!s.IsInterrupted()) SayNotInTheEngine(client, config.Image, log);
      return s;
    }
    // A second missing-image answer is returned as the error, so there is no loop of pulls.
    s = create();
  }
  // On failure *out is left untouched.
  if (!s.ok()) return s;
  *out = std::move(c);
  return Status::OK();
}

}  // namespace qbk
