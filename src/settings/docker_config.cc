#include "settings/docker_config.h"

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "log/qlog.h"
#include "script/lua_helpers.h"
#include "settings/lua_values.h"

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

template <typename Record>
void ApplyTable(lua_State* L, const std::unordered_map<std::string, Setter<Record>>& setters,
                Record& record) {
  int table = TopArg(L);
  luaL_checktype(L, table, LUA_TTABLE);
  ForEachPair(L, table, "config", [&](const std::string& key) {
    auto it = setters.find(Lower(key));
    if (it == setters.end()) {
      Warn.Logf("Unrecognized setting [%s] in config, ignoring", key.c_str());
      return;
    }
    it->second(L, key.c_str(), record);
  });
}

}  // namespace

Config ParseImageConfigFromLuaTable(lua_State* L) {
  Config config;
  ApplyTable(L, ConfigSetters(), config);
  return config;
}

HostConfig ParseHostConfigFromLuaTable(lua_State* L, const HostConfig& host) {
  HostConfig updated = host;
  ApplyTable(L, HostConfigSetters(), updated);
  return updated;
}

}  // namespace qbk
