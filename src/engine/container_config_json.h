// The JSON form of the container records (container_config.h), as the
// engine's API and the encoded wrap task read and write them, and the
// image settings as a commit's instructions.
#ifndef QUILLBECK_ENGINE_CONTAINER_CONFIG_JSON_H_
#define QUILLBECK_ENGINE_CONTAINER_CONFIG_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/container_config.h"
#include "util/status.h"

namespace qbk {

// The JSON objects the engine takes. Empty and zero fields are left out,
// except Cmd and Entrypoint, which are always written (null when absent);
// sets become objects whose members map to empty objects.
nlohmann::ordered_json ConfigToJson(const Config& config);
nlohmann::ordered_json HostConfigToJson(const HostConfig& host);

// The image settings of `config` as instructions for a commit's "changes"
// parameter, for an engine that takes the image's settings from those and
// from the committed container rather than from the request's body
// (Podman). The instructions give the image what the body gives it on an
// engine that reads the body: the environment, labels, ports, volumes,
// working directory, user, stop signal and build triggers, and the
// entrypoint and command by the same rule (an entrypoint without a command
// drops the container's command; a command without an entrypoint drops the
// container's entrypoint; neither keeps both; an empty one given counts as
// given). Values are passed as they
// stand: that engine expands no variables and takes no escapes.
std::vector<std::string> CommitChanges(const Config& config);

// The instructions of CommitChanges for an import's "changes" parameter.
// With `as_dockerfile` (Docker), the engine reads them as a Dockerfile's
// lines, expanding variables and taking escapes and quotes in the values:
// each value is then escaped, so that the image gets it as it stands.
std::vector<std::string> ImportChanges(const Config& config, bool as_dockerfile);

// Whether ImportChanges gives an image every setting of `config`: no
// settings but the environment, labels, ports, volumes, working directory,
// user, entry point and command (Docker's import refuses a stop signal,
// "stopsignal is not a valid change command"); each environment entry
// NAME=VALUE, no name twice; names of variables and labels of letters,
// digits and "_.-/";
// no value that holds a line break.
bool ChangesCarry(const Config& config);

// The name of a JSON value's type as error messages give it: "string",
// "number", "bool", "array", "object" or "null".
const char* JsonTypeName(const nlohmann::json& v);

// The error for a value that does not fit where it goes, as Go's decoder
// words it: "json: cannot unmarshal TYPE into INTO" (INTO: "a value of type
// Config", "field Config.Env of type []string", ...).
std::string CannotUnmarshal(const nlohmann::json& v, const std::string& into);

// Reads a container configuration in the engine's JSON names (as
// ConfigToJson writes them) into *out. Unknown keys are ignored, missing
// and null ones stay empty. Fails with "json: cannot unmarshal ..." naming
// the key when a value does not fit its field's type.
Status ConfigFromJson(const nlohmann::json& j, Config* out);

// The body of a create-container request: the container configuration with
// the host configuration under "HostConfig". Settings that older API
// versions read from the container configuration (memory, CPU shares,
// cpuset, DNS, volumes-from, volume driver, security options) go into the
// host configuration where it does not set them itself, since current
// engines read them only there.
nlohmann::ordered_json CreateContainerJson(const Config& config, const HostConfig& host);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_CONTAINER_CONFIG_JSON_H_
