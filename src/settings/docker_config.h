// Settings tables of control files: `withConfig` tables become the engine's
// container configuration and `withHostConfig` tables update its host
// configuration. Keys match without regard to case; a key that names no
// setting raises a Lua argument error naming it and the closest known key
// ("unknown key [evn] in config; did you mean [env]?"). Values of the wrong
// kind raise a Lua error. Lists, sets and maps are replaced whole.
#ifndef QUILLBECK_SETTINGS_DOCKER_CONFIG_H_
#define QUILLBECK_SETTINGS_DOCKER_CONFIG_H_

#include "engine/container_config.h"
#include "script/lua_api.h"

namespace qbk {

// Reads the table at the top of the stack (the last argument of the calling
// native function) into a fresh container configuration. Leaves the stack as
// it was.
Config ParseImageConfigFromLuaTable(lua_State* L);

// Returns `host` with the keys of the table at the top of the stack applied;
// fields the table does not name keep their values. Leaves the stack as it
// was.
HostConfig ParseHostConfigFromLuaTable(lua_State* L, const HostConfig& host);

}  // namespace qbk

#endif  // QUILLBECK_SETTINGS_DOCKER_CONFIG_H_
