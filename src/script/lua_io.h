// The script io library: control files get an `io` table whose only member
// is `lines`. The interpreter's own io library stays loadable with
// require('io').
#ifndef QUILLBECK_SCRIPT_LUA_IO_H_
#define QUILLBECK_SCRIPT_LUA_IO_H_

#include "script/lua_api.h"

namespace qbk {

// Stores the table {lines = ioLines} as the global io.
void injectIoLib(lua_State* L);

// io.lines(path): opens the file named by the topmost argument and returns
// an iterator over its lines (see LineReader). The iterator returns nil at
// the end, and nil and the message after a read error, then the same again
// on every further call. The file is closed at the end, or when the iterator
// is collected. A file that cannot be opened raises "Unable to open file:
// open PATH: REASON".
int ioLines(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_SCRIPT_LUA_IO_H_
