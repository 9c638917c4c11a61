// The JSON of what quillbeck reads besides the engine's answers: the
// settings file ~/.quillbeck, the engine client's config.json, a credential
// helper's answer, the remote wrap's task, the step cache's states and what
// a registry's distribution API speaks. Each is read here, with a
// bound on nesting, into a plain record, so that no layer above this one
// needs a JSON library.
#ifndef QUILLBECK_ENGINE_RECORDS_JSON_H_
#define QUILLBECK_ENGINE_RECORDS_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/container_config.h"
#include "util/status.h"

namespace qbk {

// How deep values may nest in what is read here: far past any real file,
// and far within the stack of whatever works on a value recursively.
inline constexpr int kMaxJsonDepth = 64;

// The settings file (`path` names it in errors): the entries of its "auths"
// member (matched without regard to case; absent or null: none), in order,
// each a text or, when it is not one, nullopt. Fails with "the settings
// file PATH is not valid JSON (at byte N)" (the parser's position only: its
// message would quote the text), "... is not valid JSON", "... nests
// values deeper than 64 levels", "... does not hold a JSON object" or
// "... has \"auths\" that is not a list".
Status ReadCredentialSettings(const std::string& text, const std::string& path,
                              std::vector<std::optional<std::string>>* entries);

// The engine client's config.json, as `docker login` leaves it.
struct DockerClientSettings {
  // "credHelpers": every key, with its helper's name when the value is a
  // text; in the order of the keys' text.
  std::vector<std::pair<std::string, std::optional<std::string>>> cred_helpers;
  std::optional<std::string> creds_store;  // "credsStore", when a text
  // "auths": every key, in the order of the keys' text; an entry's members
  // that are not texts read as empty.
  struct Auth {
    std::string key;
    bool is_object = false;
    std::string auth, username, password, identitytoken;
  };
  std::vector<Auth> auths;
};
// False when `text` is not a JSON object nested within kMaxJsonDepth.
bool ReadDockerClientSettings(const std::string& text, DockerClientSettings* out);

// A credential helper's answer: {"Username": ..., "Secret": ...}. False
// when it is no such record (a "Secret" text is needed).
bool ReadHelperAnswer(const std::string& output, std::string* username, std::string* secret);

// The remote wrap's task: what the wrap inside the tool's image makes.
struct WrapTask {
  std::string SourceDir;
  std::string TargetDir;
  std::string ParentImage;
  std::string NewRepositoryName;
  struct Config Config;
  bool ForbidRemoteRetry = false;
  std::string Owner;  // "UID:GID", or empty
};
// Compact JSON of the six keys SourceDir, TargetDir, ParentImage,
// NewRepositoryName, Config (the engine's names, see ConfigToJson) and
// ForbidRemoteRetry, in this order, then Owner when it is not empty.
std::string EncodeWrapTask(const WrapTask& task);
// Reads an encoded wrap task. Unknown keys are ignored, missing ones stay
// empty. Fails with the JSON reader's error ("json: ...") when the text is
// not JSON, not an object, or a value does not fit its field ("json:
// cannot unmarshal TYPE into field asImage.KEY of type WANT").
Status DecodeWrapTask(const std::string& text, WrapTask* out);

// A record of texts, as the step cache keeps a step's state: one JSON
// object of `fields`, in order (text that is not UTF-8 as U+FFFD).
std::string TextRecordJson(const std::vector<std::pair<std::string, std::string>>& fields);
// Reads what TextRecordJson wrote: every member that is a text. Fails with
// "not a record of texts" when `text` is no JSON object.
Status ReadTextRecord(const std::string& text, std::map<std::string, std::string>* fields);

// A registry's manifest of an image of one layer: that layer's digest and
// size (-1 when not a whole number). Fails with "not a manifest of one
// layer".
Status ReadOneLayerManifest(const std::string& text, std::string* digest, int64_t* size);
// A token service's answer: its "token", else its "access_token"; "" when
// it has none.
std::string ReadTokenAnswer(const std::string& text);
// The image config and the manifest of an OCI image of the one
// uncompressed layer `layer_digest` (for linux/amd64).
std::string OneLayerConfigJson(const std::string& layer_digest);
std::string OneLayerManifestJson(const std::string& config_digest, uint64_t config_size,
                                 const std::string& layer_digest, uint64_t layer_size);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_RECORDS_JSON_H_
