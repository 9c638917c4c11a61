/*
 * Turns the container records into JSON and back, and image settings into Dockerfile-like
 * instructions. Writing and reading both go over the field tables: std::visit recovers each
 * member's type, and the overloads of Put or Reader::Get handle that type. CreateContainerJson
 * first moves older container settings to the host side, working on copies, then writes both
 * records. The instructions come from Changes, with values left alone or escaped; ChangesCarry
 * tells whether they hold the whole configuration, so its checks must stay in step with what
 * Changes emits and Literal escapes.
 */
#include "engine/container_config_json.h"

#include <string_view>
#include <type_traits>
#include <variant>

namespace qbk {
namespace {

using Json = nlohmann::ordered_json;

// The overloads are chosen by the member's exact type. A string literal passed here would convert
// to bool first and pick that overload, so pass a std::string.
void Put(Json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}
// An explicit 0 cannot be told from an unset field and is left out; a negative value such as -1 is
// written.
void Put(Json& j, const char* name, int64_t v) {
  if (v != 0) j[name] = v;
}
void Put(Json& j, const char* name, bool v) {
  if (v) j[name] = true;
}
void Put(Json& j, const char* name, const StringList& v) {
  if (!v.empty()) j[name] = v;
}
void Put(Json& j, const char* name, const std::set<std::string>& v) {
  if (v.empty()) return;
  Json members = Json::object();
  // The entry becomes a key with an empty object as its value: the set {"80/tcp"} is written as
  // {"80/tcp": {}}.
  for (const std::string& entry : v) members[entry] = Json::object();
  j[name] = std::move(members);
}
void Put(Json& j, const char* name, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[name] = v;
}
// Always written: null when absent.
void PutAlways(Json& j, const char* name, const std::optional<StringList>& v) {
  // Keeps three cases apart: absent gives null, an empty list gives [], and a list holding "sh"
  // gives ["sh"].
  j[name] = v ? Json(*v) : Json(nullptr);
}

// A value as a Dockerfile reads it literally: each character its words give
// a meaning (an escape, a variable, a quote, a space) is escaped.
std::string Literal(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '$' || c == '"' || c == '\'' || c == ' ' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

// The instructions of `config`, each value passed through `value`.
template <typename F>
std::vector<std::string> Changes(const Config& config, F value) {
  std::vector<std::string> changes;
  for (const std::string& e : config.Env) {
    // Splits at the first equals sign, so A=b=c has the name A and the value b=c. Only the value
    // is passed through the function; the name is written as it stands.
    const size_t eq = e.find('=');
    if (eq != std::string::npos) {
      changes.push_back("ENV " + e.substr(0, eq + 1) + value(e.substr(eq + 1)));
    }
  }
  for (const auto& [key, v] : config.Labels) changes.push_back("LABEL " + key + "=" + value(v));
  for (const std::string& port : config.ExposedPorts) changes.push_back("EXPOSE " + value(port));
  for (const std::string& volume : config.Volumes) {
    changes.push_back("VOLUME " + nlohmann::json::array({value(volume)}).dump());
  }
  if (!config.WorkingDir.empty()) changes.push_back("WORKDIR " + value(config.WorkingDir));
  if (!config.User.empty()) changes.push_back("USER " + value(config.User));
  if (!config.StopSignal.empty()) changes.push_back("STOPSIGNAL " + value(config.StopSignal));
  for (const std::string& trigger : config.OnBuild) changes.push_back("ONBUILD " + trigger);
  StringList none;
  const StringList& entrypoint = config.Entrypoint ? *config.Entrypoint : none;
  const StringList& cmd = config.Cmd ? *config.Cmd : none;
  // Giving either one writes both: a Cmd of ["sh"] alone yields ENTRYPOINT [] and CMD ["sh"]. CMD
  // comes second because setting an entry point in a Dockerfile can reset an inherited command.
  if (config.Entrypoint || config.Cmd) {
    changes.push_back("ENTRYPOINT " + nlohmann::json(entrypoint).dump());
    changes.push_back("CMD " + nlohmann::json(cmd).dump());
  }
  return changes;
}

// A name (of a variable, of a label) a Dockerfile reads as it stands.
bool PlainName(const std::string& name) {
  // Names reach the instructions unescaped, so anything outside this plain set could be read as
  // syntax. An empty name, as in the entry =x, is refused too.
  if (name.empty()) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '/';
    if (!plain) return false;
  }
  return true;
}

// An instruction takes one line, so a break inside a value would end it early. An empty value
// passes.
bool OneLine(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

std::vector<std::string> CommitChanges(const Config& config) {
  return Changes(config, [](const std::string& v) { return v; });
}

std::vector<std::string> ImportChanges(const Config& config, bool as_dockerfile) {
  if (!as_dockerfile) return CommitChanges(config);
  return Changes(config, Literal);
}

// Clears the carried settings in a copy and compares what remains with a default Config. A field
// newly added to Config therefore makes this return false when set, until it is cleared here as
// well.
bool ChangesCarry(const Config& config) {
  Config rest = config;
  rest.Env.clear();
  rest.Labels.clear();
  rest.ExposedPorts.clear();
  rest.Volumes.clear();
  rest.WorkingDir.clear();
  rest.User.clear();
  rest.Entrypoint.reset();
  rest.Cmd.reset();
  if (!(rest == Config())) return false;
  std::set<std::string> names;
  for (const std::string& e : config.Env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || !PlainName(e.substr(0, eq)) || !OneLine(e)) return false;
    // An instruction would replace the first entry of a name with the second.
    if (!names.insert(e.substr(0, eq)).second) return false;
  }
  for (const auto& [key, value] : config.Labels) {
    if (!PlainName(key) || !OneLine(value)) return false;
  }
  for (const std::string& port : config.ExposedPorts) {
    if (!OneLine(port)) return false;
  }
  for (const std::string& volume : config.Volumes) {
    if (!OneLine(volume)) return false;
  }
  // Entrypoint and Cmd need no such check, because dumping them as JSON turns a line break into an
  // escape.
  return OneLine(config.WorkingDir) && OneLine(config.User);
}

// Writes every field of `record` as the table of its fields says: empty and
// zero fields left out, a command or entry point always (null when absent).
template <typename R>
void PutFields(Json& j, const R& record, const std::vector<Field<R>>& fields) {
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          // There is no Put for an optional list, so this branch must be settled at compile time
          // for the other branch to compile.
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<StringList>>) {
            PutAlways(j, f.name, value);
          } else {
            Put(j, f.name, value);
          }
        },
        f.member);
    // Mounts are records of their own, right after the binds.
    if constexpr (std::is_same_v<R, HostConfig>) {
      // Compares the text through string_view, since comparing two char pointers would compare
      // addresses. This runs on reaching the Binds entry, whether or not Binds was written.
      if (std::string_view(f.name) == "Binds" && !record.Mounts.empty()) {
        Json mounts = Json::array();
        for (const Mount& m : record.Mounts) {
          mounts.push_back(Json{{"Type", m.Type}, {"Source", m.Source}, {"Target", m.Target}});
        }
        j["Mounts"] = std::move(mounts);
      }
    }
  }
}

Json ConfigToJson(const Config& c) {
  Json j = Json::object();
  PutFields(j, c, ConfigFields());
  return j;
}

Json HostConfigToJson(const HostConfig& h) {
  // Starting from an object matters for a default HostConfig: no field is written, and the result
  // is {} rather than null.
  Json j = Json::object();
  PutFields(j, h, HostConfigFields());
  return j;
}

namespace {

// Reads the members of one JSON object into a record, the first misfit
// remembered as the error.
class Reader {
 public:
  // Keeps a reference to the JSON value and the bare record pointer, so both must outlive the
  // reader.
  Reader(const nlohmann::json& j, const char* record) : j_(j), record_(record) {}

  void Get(const char* key, std::string* out) {
    if (const nlohmann::json* v = Find(key)) {
      if (v->is_string())
        *out = v->get<std::string>();
      else
        Misfit(key, *v, "string");
    }
  }
  void Get(const char* key, int64_t* out) {
    if (const nlohmann::json* v = Find(key)) {
      // Accepts integers only; 1.5 and even 1.0 are misfits.
      if (v->is_number_integer())
        *out = v->get<int64_t>();
      else
        Misfit(key, *v, "int64");
    }
  }
  void Get(const char* key, bool* out) {
    if (const nlohmann::json* v = Find(key)) {
      if (v->is_boolean())
        *out = v->get<bool>();
      else
        Misfit(key, *v, "bool");
    }
  }
  void Get(const char* key, StringList* out) {
    if (const nlohmann::json* v = Find(key)) List(key, *v, out);
  }
  // Mirrors PutAlways: null or a missing key leaves the optional as it was, and [] makes it
  // present and empty.
  void Get(const char* key, std::optional<StringList>* out) {
    if (const nlohmann::json* v = Find(key)) {
      StringList list;
      if (List(key, *v, &list)) *out = std::move(list);
    }
  }
  // An object whose member names are the set's entries.
  void Get(const char* key, std::set<std::string>* out) {
    if (const nlohmann::json* v = Find(key)) {
      if (!v->is_object()) return Misfit(key, *v, "map");
      for (auto it = v->begin(); it != v->end(); ++it) {
        // The content of a member object is ignored; only its key counts. Entries inserted before
        // a misfit stay in the set, which does no harm because ConfigFromJson then drops the whole
        // record.
        if (!it->is_object() && !it->is_null()) return Misfit(key, *it, "struct");
        out->insert(it.key());
      }
    }
  }
  void Get(const char* key, std::map<std::string, std::string>* out) {
    if (const nlohmann::json* v = Find(key)) {
      if (!v->is_object()) return Misfit(key, *v, "map");
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string()) return Misfit(key, *it, "string");
        (*out)[it.key()] = it->get<std::string>();
      }
    }
  }

  const Status& status() const { return status_; }

 private:
  // The member `key`, or null when it is missing, null, or an earlier
  // member did not fit.
  const nlohmann::json* Find(const char* key) {
    // Once a misfit is recorded, later calls to Get do nothing, so the first error is the one
    // reported.
    if (!status_.ok()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool List(const char* key, const nlohmann::json& v, StringList* out) {
    if (!v.is_array()) {
      Misfit(key, v, "[]string");
      return false;
    }
    // Collected locally, so the target changes only when all items are strings.
    StringList list;
    for (const auto& item : v) {
      if (!item.is_string()) {
        Misfit(key, item, "string");
        return false;
      }
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
    return true;
  }
  // For an Env given as a plain string the message reads: json: cannot unmarshal string into field
  // Config.Env of type []string. For a wrong item inside the list, the type named is string.
  void Misfit(const char* key, const nlohmann::json& v, const char* want) {
    status_ = Status::Error(
        CannotUnmarshal(v, std::string("field ") + record_ + "." + key + " of type " + want));
  }

  const nlohmann::json& j_;
  const char* record_;
  Status status_;
};

}  // namespace

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point numbers are separate kinds in the library and share this
    // name.
    default:
      return "number";
  }
}

std::string CannotUnmarshal(const nlohmann::json& v, const std::string& into) {
  return std::string("json: cannot unmarshal ") + JsonTypeName(v) + " into " + into;
}

Status ConfigFromJson(const nlohmann::json& j, Config* out) {
  if (!j.is_object()) return Status::Error(CannotUnmarshal(j, "a value of type Config"));
  // Filled apart from the caller's record: on failure *out is untouched, and on success it is
  // replaced whole, not merged.
  Config c;
  Reader r(j, "Config");
  for (const Field<Config>& f : ConfigFields()) {
    std::visit([&](auto member) { r.Get(f.name, &(c.*member)); }, f.member);
  }
  if (!r.status().ok()) return r.status();
  *out = std::move(c);
  return Status::OK();
}

Json CreateContainerJson(const Config& config, const HostConfig& host) {
  Config c = config;
  HostConfig h = host;
  int64_t kernel_memory = 0;
  // The host's value wins when set: container 512 and host 0 give 512, while host 256 stays 256.
  if (h.Memory == 0) h.Memory = c.Memory;
  if (h.MemorySwap == 0) h.MemorySwap = c.MemorySwap;
  if (h.MemoryReservation == 0) h.MemoryReservation = c.MemoryReservation;
  if (h.CpuShares == 0) h.CpuShares = c.CpuShares;
  // The engine knows only CpusetCpus: the host table's own key first, then
  // its "cpuset", then the container table's.
  if (h.CpusetCpus.empty()) h.CpusetCpus = h.Cpuset;
  // With CpusetCpus empty, a host Cpuset of 0-1 and a container Cpuset of 2, the result is 0-1.
  if (h.CpusetCpus.empty()) h.CpusetCpus = c.Cpuset;
  h.Cpuset.clear();
  if (h.Dns.empty()) h.Dns = c.Dns;
  // The container holds a single string, the host a list. Without the second test, an unset string
  // would become a list with one empty entry.
  if (h.VolumesFrom.empty() && !c.VolumesFrom.empty()) h.VolumesFrom = {c.VolumesFrom};
  if (h.VolumeDriver.empty()) h.VolumeDriver = c.VolumeDriver;
  if (h.SecurityOpt.empty()) h.SecurityOpt = c.SecurityOpts;
  // HostConfig has no such member, so the value is saved here before the next line zeroes it and
  // is added to the finished JSON below.
  kernel_memory = c.KernelMemory;
  // Zero and empty fields are not written, so clearing the moved settings keeps them out of the
  // top level of the body.
  c.Memory = c.MemorySwap = c.MemoryReservation = c.CpuShares = c.KernelMemory = 0;
  c.Cpuset.clear();
  c.Dns.clear();
  c.VolumesFrom.clear();
  c.VolumeDriver.clear();
  c.SecurityOpts.clear();

  Json body = ConfigToJson(c);
  Json host_json = HostConfigToJson(h);
  // Read by engines of API 1.41 only; later ones ignore it.
  if (kernel_memory != 0) host_json["KernelMemory"] = kernel_memory;
  body["HostConfig"] = std::move(host_json);
  return body;
}

}  // namespace qbk
