// The container and host settings tables, built from the fuzz bytes: each
// entry takes a key (a known one or a made-up text) and a value of any Lua
// type. The parsers either fill their records or raise a Lua error.
#include <string>

#include "fuzz/fuzz_util.h"
#include "script/lua_api.h"
#include "settings/docker_config.h"

namespace {

// Indexed by a key byte below 200 modulo the table's length, so a name can be added without
// touching the loop that picks one.
const char* const kKeys[] = {
    "hostname",    "domainname",  "user",        "memory",
    "memoryswap",  "cpushares",   "cpuset",      "tty",
    "env",         "cmd",         "entrypoint",  "image",
    "volumes",     "workingdir",  "labels",      "exposedports",
    "ports",       "expose",      "binds",       "capadd",
    "privileged",  "dns",         "extrahosts",  "networkmode",
    "cpusetcpus",  "blkioweight", "securityopt", "readonlyrootfs",
    "volumesfrom", "onbuild",
};

// A cursor over the fuzz bytes. Past the end Byte gives 0 without moving, so a short input still
// builds a complete table, the same one each time.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  int Byte() { return pos < size ? data[pos++] : 0; }
  std::string Text() {
    // The length is 0 to 11, and the bytes may include NUL, which is why callers push the text
    // with its size.
    int n = Byte() % 12;
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }
};

// Leaves exactly one value on the stack, which the lua_settable after each call relies on.
// Remainders 5 and 6 both make a table.
void PushValue(lua_State* L, Input& in, int depth) {
  switch (in.Byte() % 7) {
    case 0: {
      std::string s = in.Text();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case 1:
      // The byte is read as signed to reach negative and fractional numbers: 0xff is -1 and gives
      // -1.5.
      lua_pushnumber(L, static_cast<lua_Number>(static_cast<int8_t>(in.Byte())) * 1.5);
      break;
    case 2:
      // The largest product, 255 * 1000003 = 255000765, still fits a 32-bit int.
      lua_pushinteger(L, in.Byte() * 1000003);
      break;
    case 3:
      lua_pushboolean(L, in.Byte() & 1);
      break;
    case 4:
      lua_pushnil(L);
      break;
    default: {
      lua_newtable(L);
      // A table at depth 3 stays empty, which bounds the recursion whatever the input says.
      int n = depth > 2 ? 0 : in.Byte() % 4;
      for (int i = 1; i <= n; ++i) {
        // Both kinds of key are valid table keys, never nil or NaN, so lua_settable raises no key
        // error here, outside the protected call.
        if (in.Byte() & 1) {
          lua_pushinteger(L, i);
        } else {
          std::string k = in.Text();
          lua_pushlstring(L, k.data(), k.size());
        }
        PushValue(L, in, depth + 1);
        lua_settable(L, -3);
      }
    }
  }
}

// Runs under lua_pcall, so that an error raised by a parser comes back as a result instead of
// ending the process.
int Parse(lua_State* L) {
  bool host = lua_toboolean(L, 2);
  // The flag has to be read before this drops it and leaves the table alone on the stack.
  lua_settop(L, 1);
  if (host) {
    (void)qbk::ParseHostConfigFromLuaTable(L, qbk::HostConfig());
  } else {
    (void)qbk::ParseImageConfigFromLuaTable(L);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  lua_State* L = luaL_newstate();
  Input in{data, size};
  bool host = in.Byte() & 1;
  // lua_pcall wants the function below its arguments, so it goes first, then the table, and the
  // flag after the table is filled.
  lua_pushcfunction(L, Parse);
  lua_newtable(L);
  int entries = in.Byte() % 8;
  for (int i = 0; i < entries; ++i) {
    int k = in.Byte();
    if (k < 200) {
      lua_pushstring(L, kKeys[k % (sizeof(kKeys) / sizeof(kKeys[0]))]);
    } else {
      std::string key = in.Text();
      lua_pushlstring(L, key.data(), key.size());
    }
    PushValue(L, in, 0);
    lua_settable(L, -3);
  }
  lua_pushboolean(L, host);
  (void)lua_pcall(L, 2, 0, 0);
  lua_close(L);
  return 0;
}
