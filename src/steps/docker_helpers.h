// What the container steps share: creating a container under a fresh step
// name (pulling a missing image once) and naming containers in messages.
#ifndef QUILLBECK_STEPS_DOCKER_HELPERS_H_
#define QUILLBECK_STEPS_DOCKER_HELPERS_H_

#include <string>

#include "auth/auth.h"
#include "engine/container_config.h"
#include "engine/engine_client.h"
#include "log/step_log.h"
#include "util/status.h"

namespace qbk {

struct CreatedContainer {
  std::string ID;
  std::string Name;

  // "SHORTID NAME": the first 12 characters of the ID (all of a shorter
  // one) and the name, as messages show a container between brackets.
  std::string Label() const;
};

// Creates a container named "step-" plus 10 random hex digits. When the
// engine lacks the image, pulls it (with credentials from `credentials`) and
// tries once more with the same name.
// Logs "Creating container [NAME]" and "Image [IMAGE] not present, pulling
// it" (DEBU) to `log`; when the pull fails, SayNotInTheEngine.
// An interruption stops it before a create or during the pull, never during
// a create: the engine may make a container for a request whose answer was
// abandoned, and the caller must know the ID of every container made.
Status createContainer(EngineClient* client, const CredentialSource& credentials,
                       const Config& config, const HostConfig& host, CreatedContainer* out,
                       const StepLog& log);

// Warns on `log` that `image` is neither in the engine nor to be pulled, naming the
// engine's closest image name when one is close (a typo, or a build that
// was never made): "Image [IMAGE] is not in the engine, and could not be
// pulled; the engine has [NAME]".
void SayNotInTheEngine(EngineClient* client, const std::string& image, const StepLog& log);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_DOCKER_HELPERS_H_
