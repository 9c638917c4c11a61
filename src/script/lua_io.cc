#include "script/lua_io.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "script/lua_helpers.h"
#include "util/line_reader.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The state behind one iterator.
struct ioFile {
  bool closed = false;
  FILE* h = nullptr;
  std::optional<LineReader> sc;

  // Lines of any length: a control file must never go on with part of its
  // data.
  ioFile(FILE* file, const std::string& path) : h(file), sc(std::in_place, file, path, 0) {}
  ioFile(ioFile&& other) noexcept : closed(other.closed), h(other.h), sc(std::move(other.sc)) {
    other.closed = true;
    other.h = nullptr;
  }
  ioFile(const ioFile&) = delete;
  ~ioFile() { Close(); }

  void Close() {
    if (!closed && h != nullptr) fclose(h);
    closed = true;
  }
};

int readline(lua_State* L) {
  auto* f = static_cast<ioFile*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string line;
  if (!f->closed && f->sc->Next(&line)) {
    lua_pushlstring(L, line.data(), line.size());
    return 1;
  }
  f->Close();
  // A read that failed is an error, never a quiet end of the loop.
  if (!f->sc->status().ok()) return luaL_error(L, "%s", f->sc->status().message().c_str());
  lua_pushnil(L);
  return 1;
}

}  // namespace

int ioLines(lua_State* L) {
  const char* path = luaL_checkstring(L, TopArg(L));
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    std::string reason = ErrnoText(errno);
    return luaL_error(L, "Unable to open file: open %s: %s", path, reason.c_str());
  }
  PushNativeRecord(L, ioFile(file, path));
  lua_pushcclosure(L, Guarded<readline>, 1);
  return 1;
}

void injectIoLib(lua_State* L) {
  static const fm kIo = {{"lines", Guarded<ioLines>}};
  tableWith(L, {{&kIo, 0, 0}});
  lua_setglobal(L, "io");
}

}  // namespace qbk
