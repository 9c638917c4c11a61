/*
 * Turns JSON texts into plain records and builds the JSON texts that go the other way. The readers
 * of settings and helper answers share one path: ReadBounded scans the nesting, parses only what
 * passes, and reports a failure as a byte position or as too deep, which the caller words as a
 * Status or reduces to false. The other readers parse directly, then check the shape and pick the
 * members that fit. EncodeWrapTask and DecodeWrapTask are two ends of one format, so their keys
 * have to change together. No state is kept between calls.
 */
#include "engine/records_json.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/container_config_json.h"
#include "util/small_file.h"

namespace qbk {
namespace {

// Where `text` stops being JSON, as the parser's error position, without
// building any value; -1 when it is JSON.
int64_t JsonErrorByte(const std::string& text) {
  // Accepts each event and stores nothing, so checking a deep text builds no nested values. The
  // library's parser tracks nesting on a stack of its own instead of recursing, which is why a
  // text that failed the depth scan can still be given to it.
  struct Checker : nlohmann::json_sax<nlohmann::json> {
    int64_t error = -1;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
      error = static_cast<int64_t>(position);
      // Returning false ends the parse, so the first error is the one kept.
      return false;
    }
  } checker;
  nlohmann::json::sax_parse(text, &checker, nlohmann::json::input_format_t::json, false);
  return checker.error;
}

// The one reader of this file: `text` as a JSON value of type J, never
// built when it nests deeper than kMaxJsonDepth (the depth is found by a
// scan, in time linear in the text). On failure returns false and says why
// in *error_byte (the parser's position, or -1 when the text is JSON too
// deep or a number too large for any type) and *too_deep.
template <typename J>
bool ReadBounded(const std::string& text, J* out, int64_t* error_byte, bool* too_deep) {
  *error_byte = -1;
  *too_deep = false;
  // The depth is checked before anything is built. A text that is too deep is still checked for
  // syntax, so a broken one is reported by its byte and too_deep is set only when no error was
  // found.
  if (JsonNestsDeeperThan(text, kMaxJsonDepth)) {
    *error_byte = JsonErrorByte(text);
    *too_deep = *error_byte < 0;
    return false;
  }
  // The order of the handlers matters: parse_error derives from exception and is the one that
  // carries a byte. Other failures, such as a number out of range, leave *error_byte at -1 with
  // *too_deep false, a third outcome the caller words without a position.
  try {
    *out = J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    *error_byte = static_cast<int64_t>(e.byte);
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// A member of `j` (an object) as text; "" when it is missing or not one.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// *entries is cleared only once the text has proved to be an object, so the earlier failures leave
// it as it was; a wrong "auths" leaves it empty.
Status ReadCredentialSettings(const std::string& text, const std::string& path,
                              std::vector<std::optional<std::string>>* entries) {
  const std::string file = "the settings file " + path;
  // The ordered type keeps the members as the file has them, which decides between spellings of
  // one key: the loop below lets the last match win, so {"auths":["a"],"AUTHS":["b"]} gives "b".
  nlohmann::ordered_json doc;
  int64_t error_byte = -1;
  bool too_deep = false;
  if (!ReadBounded(text, &doc, &error_byte, &too_deep)) {
    if (too_deep) {
      return Status::Error(file + " nests values deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels");
    }
    if (error_byte >= 0) {
      return Status::Error(file + " is not valid JSON (at byte " + std::to_string(error_byte) +
                           ")");
    }
    return Status::Error(file + " is not valid JSON");
  }
  if (!doc.is_object()) return Status::Error(file + " does not hold a JSON object");
  const nlohmann::ordered_json* auths = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    // tolower is undefined for negative values, and a char above 127 may be negative, hence the
    // cast to unsigned char first.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "auths") auths = &it.value();
  }
  entries->clear();
  if (auths == nullptr || auths->is_null()) return Status::OK();
  if (!auths->is_array()) return Status::Error(file + " has \"auths\" that is not a list");
  for (const auto& entry : *auths) {
    if (entry.is_string()) {
      entries->push_back(entry.get<std::string>());
    } else {
      // The placeholder keeps the positions: entry N of the result is entry N of the list in the
      // file.
      entries->push_back(std::nullopt);
    }
  }
  return Status::OK();
}

// On false *out is untouched; on success it is reset first, so nothing of an earlier read remains.
// A member of the wrong type counts as absent and does not fail the whole file.
bool ReadDockerClientSettings(const std::string& text, DockerClientSettings* out) {
  nlohmann::json doc;
  int64_t error_byte = -1;
  bool too_deep = false;
  if (!ReadBounded(text, &doc, &error_byte, &too_deep) || !doc.is_object()) return false;
  *out = DockerClientSettings();
  auto helpers = doc.find("credHelpers");
  if (helpers != doc.end() && helpers->is_object()) {
    for (auto it = helpers->begin(); it != helpers->end(); ++it) {
      std::optional<std::string> name;
      // A key whose value is not a text is still listed, with no name, so the caller can tell it
      // from a key that is missing.
      if (it->is_string()) name = it->get<std::string>();
      out->cred_helpers.emplace_back(it.key(), std::move(name));
    }
  }
  auto store = doc.find("credsStore");
  if (store != doc.end() && store->is_string()) out->creds_store = store->get<std::string>();
  auto auths = doc.find("auths");
  if (auths != doc.end() && auths->is_object()) {
    for (auto it = auths->begin(); it != auths->end(); ++it) {
      DockerClientSettings::Auth a;
      a.key = it.key();
      a.is_object = it->is_object();
      // An entry that is not an object is listed too, with is_object false and its texts empty.
      if (a.is_object) {
        a.auth = TextOf(*it, "auth");
        a.username = TextOf(*it, "username");
        a.password = TextOf(*it, "password");
        a.identitytoken = TextOf(*it, "identitytoken");
      }
      out->auths.push_back(std::move(a));
    }
  }
  return true;
}

bool ReadHelperAnswer(const std::string& output, std::string* username, std::string* secret) {
  nlohmann::json j;
  int64_t error_byte = -1;
  bool too_deep = false;
  if (!ReadBounded(output, &j, &error_byte, &too_deep) || !j.is_object()) return false;
  auto s = j.find("Secret");
  // The secret is checked before either output is written, so a refused answer changes neither. A
  // missing user name is accepted and reads as empty.
  if (s == j.end() || !s->is_string()) return false;
  *secret = s->get<std::string>();
  *username = TextOf(j, "Username");
  return true;
}

std::string EncodeWrapTask(const WrapTask& task) {
  // The ordered type writes the keys in the order they are assigned here; the plain one would sort
  // them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["SourceDir"] = task.SourceDir;
  j["TargetDir"] = task.TargetDir;
  j["ParentImage"] = task.ParentImage;
  j["NewRepositoryName"] = task.NewRepositoryName;
  j["Config"] = ConfigToJson(task.Config);
  j["ForbidRemoteRetry"] = task.ForbidRemoteRetry;
  if (!task.Owner.empty()) j["Owner"] = task.Owner;
  // Indent -1 puts everything on one line. With the replace handler, bytes that are not UTF-8
  // become U+FFFD; the default handler would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status DecodeWrapTask(const std::string& text, WrapTask* out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, and numbers too large for any type.
    return Status::Error(std::string("json: ") + e.what());
  }
  if (!j.is_object()) return Status::Error(CannotUnmarshal(j, "a value of type asImage"));
  // Everything is read into a local task and moved to *out at the end, so a failure halfway leaves
  // the caller's record unchanged.
  WrapTask task;
  struct {
    const char* key;
    std::string* field;
  } texts[] = {{"SourceDir", &task.SourceDir},
               {"TargetDir", &task.TargetDir},
               {"ParentImage", &task.ParentImage},
               {"NewRepositoryName", &task.NewRepositoryName},
               {"Owner", &task.Owner}};
  // A missing or null member keeps its empty default; another type fails and names the key, so a
  // number under SourceDir is reported as field asImage.SourceDir of type string.
  for (const auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Status::Error(
          CannotUnmarshal(*it, std::string("field asImage.") + t.key + " of type string"));
    }
    *t.field = it->get<std::string>();
  }
  auto config = j.find("Config");
  if (config != j.end() && !config->is_null()) {
    Status s = ConfigFromJson(*config, &task.Config);
    if (!s.ok()) return s;
  }
  auto forbid = j.find("ForbidRemoteRetry");
  if (forbid != j.end() && !forbid->is_null()) {
    if (!forbid->is_boolean()) {
      return Status::Error(
          CannotUnmarshal(*forbid, "field asImage.ForbidRemoteRetry of type bool"));
    }
    task.ForbidRemoteRetry = forbid->get<bool>();
  }
  *out = std::move(task);
  return Status::OK();
}

std::string TextRecordJson(const std::vector<std::pair<std::string, std::string>>& fields) {
  nlohmann::json j = nlohmann::json::object();
  // Each value is assigned by name, so a name given twice keeps its last value.
  for (const auto& [name, value] : fields) j[name] = value;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status ReadTextRecord(const std::string& text, std::map<std::string, std::string>* fields) {
  fields->clear();
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so broken
  // text and JSON of another kind fail by the same test.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Status::Error("not a record of texts");
  for (const auto& [name, value] : j.items()) {
    if (value.is_string()) (*fields)[name] = value.get<std::string>();
  }
  return Status::OK();
}

Status ReadOneLayerManifest(const std::string& text, std::string* digest, int64_t* size) {
  // Both outputs get their "not known" values first, so a failure, or a member of the wrong type,
  // leaves "" and -1 and not what the caller had there.
  digest->clear();
  *size = -1;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // The tests depend on their order: contains comes before j["layers"], which would insert a null
  // member if there were none, and the size is checked before element 0 is touched.
  if (!j.is_object() || !j.contains("layers") || !j["layers"].is_array() ||
      j["layers"].size() != 1 || !j["layers"][0].is_object()) {
    return Status::Error("not a manifest of one layer");
  }
  const nlohmann::json& layer = j["layers"][0];
  if (layer.contains("digest") && layer["digest"].is_string()) {
    *digest = layer["digest"].get<std::string>();
  }
  if (layer.contains("size") && layer["size"].is_number_integer()) {
    *size = layer["size"].get<int64_t>();
  }
  return Status::OK();
}

std::string ReadTokenAnswer(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return "";
  for (const char* key : {"token", "access_token"}) {
    // An empty or non-text "token" does not end the search: {"token":"","access_token":"t2"} gives
    // "t2".
    if (j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty()) {
      return j[key].get<std::string>();
    }
  }
  return "";
}

// A diff_id is the digest of the uncompressed layer. As this layer is stored uncompressed, the
// same digest serves here and in the manifest's layer entry.
std::string OneLayerConfigJson(const std::string& layer_digest) {
  return nlohmann::json{{"architecture", "amd64"},
                        {"os", "linux"},
                        {"config", nlohmann::json::object()},
                        {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
      .dump();
}

// The config's digest and size have to be those of the exact bytes stored for it, so the text from
// OneLayerConfigJson must not be reformatted in between. The extra pair of braces around the layer
// makes "layers" a list of one object; without it the member would be the object itself.
std::string OneLayerManifestJson(const std::string& config_digest, uint64_t config_size,
                                 const std::string& layer_digest, uint64_t layer_size) {
  return nlohmann::json{{"schemaVersion", 2},
                        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                        {"config",
                         {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                          {"digest", config_digest},
                          {"size", config_size}}},
                        {"layers",
                         {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                           {"digest", layer_digest},
                           {"size", layer_size}}}}}
      .dump();
}

}  // namespace qbk
