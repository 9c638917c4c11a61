#include "settings/docker_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "log/qlog.h"
#include "script/lua_helpers.h"
#include "settings/lua_values.h"
#include "util/strings.h"

namespace qbk {
namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename Record>
using Setter = std::function<void(lua_State* L, const char* key, Record& r)>;

// A command or entry point: an empty list leaves it absent, sent as null.
std::optional<StringList> checkCommand(lua_State* L, const char* key) {
  StringList list = checkStringArray(L, key);
  if (list.empty()) return std::nullopt;
  return list;
}

// The value of setting `key` as the field's type reads it.
void Check(lua_State* L, const char* key, std::string* out) { *out = checkString(L, key); }
void Check(lua_State* L, const char* key, int64_t* out) { *out = checkInteger(L, key); }
void Check(lua_State* L, const char* key, bool* out) { *out = checkBoolean(L, key); }
void Check(lua_State* L, const char* key, StringList* out) { *out = checkStringArray(L, key); }
void Check(lua_State* L, const char* key, std::set<std::string>* out) {
  *out = checkStringSet(L, key);
}
void Check(lua_State* L, const char* key, std::map<std::string, std::string>* out) {
  *out = checkStringMap(L, key);
}
void Check(lua_State* L, const char* key, std::optional<StringList>* out) {
  *out = checkCommand(L, key);
}

// The settings of a table: every settable field of the record under its
// name in lower case.
template <typename Record>
std::unordered_map<std::string, Setter<Record>> SettersOf(
    const std::vector<Field<Record>>& fields) {
  std::unordered_map<std::string, Setter<Record>> setters;
  for (const Field<Record>& f : fields) {
    if (!f.settable) continue;
    setters[Lower(f.name)] = [member = f.member](lua_State* L, const char* key, Record& r) {
      std::visit([&](auto m) { Check(L, key, &(r.*m)); }, member);
    };
  }
  return setters;
}

const std::unordered_map<std::string, Setter<Config>>& ConfigSetters() {
  static const std::unordered_map<std::string, Setter<Config>> kSetters = [] {
    auto setters = SettersOf(ConfigFields());
    // Ports, as a list of "PORT/PROTOCOL", also under shorter names.
    auto ports = [](lua_State* L, const char* key, Config& r) {
      r.ExposedPorts = parseExposedPorts(L, key);
    };
    setters["exposedports"] = ports;
    setters["ports"] = ports;
    setters["expose"] = ports;
    return setters;
  }();
  return kSetters;
}

const std::unordered_map<std::string, Setter<HostConfig>>& HostConfigSetters() {
  static const std::unordered_map<std::string, Setter<HostConfig>> kSetters =
      SettersOf(HostConfigFields());
  return kSetters;
}

// The keys of `setters`, sorted.
template <typename Record>
std::vector<std::string> KeysOf(const std::unordered_map<std::string, Setter<Record>>& setters) {
  std::vector<std::string> keys;
  for (const auto& [key, setter] : setters) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

const std::unordered_map<std::string, Setter<Config>>& ConfigSetters();
const std::unordered_map<std::string, Setter<HostConfig>>& HostConfigSetters();

// A key that names no setting would leave the step without what it was
// meant to set (an `evn` for `env`): an argument error naming the key and
// the closest known one, or the other table when the key is one of its.
[[noreturn]] void UnknownKey(lua_State* L, int table, const std::string& key, bool host) {
  const std::vector<std::string> keys =
      host ? KeysOf(HostConfigSetters()) : KeysOf(ConfigSetters());
  const std::vector<std::string> others =
      host ? KeysOf(ConfigSetters()) : KeysOf(HostConfigSetters());
  std::string msg = "unknown key [" + key + "] in " + (host ? "host config" : "config");
  std::string closest = Closest(key, keys);
  if (!closest.empty()) {
    msg += "; did you mean [" + closest + "]?";
  } else if (std::binary_search(others.begin(), others.end(), Lower(key))) {
    msg += std::string("; it is a key of ") + (host ? "withConfig" : "withHostConfig");
  }
  luaL_argerror(L, table, msg.c_str());
  abort();  // not reached: the argument error unwinds
}

template <typename Record>
void ApplyTable(lua_State* L, const std::unordered_map<std::string, Setter<Record>>& setters,
                Record& record, bool host) {
  int table = TopArg(L);
  luaL_checktype(L, table, LUA_TTABLE);
  ForEachPair(L, table, "config", [&](const std::string& key) {
    auto it = setters.find(Lower(key));
    if (it == setters.end()) UnknownKey(L, table, key, host);
    it->second(L, key.c_str(), record);
  });
}

}  // namespace

Config ParseImageConfigFromLuaTable(lua_State* L) {
  Config config;
  ApplyTable(L, ConfigSetters(), config, /*host=*/false);
  return config;
}

HostConfig ParseHostConfigFromLuaTable(lua_State* L, const HostConfig& host) {
  HostConfig updated = host;
  ApplyTable(L, HostConfigSetters(), updated, /*host=*/true);
  return updated;
}

}  // namespace qbk
