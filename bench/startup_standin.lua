-- A minimal pure-Lua stand-in for quillbeck's globals, for the start-up
-- benchmark: the same builder protocol (a new table of closures per call,
-- steps registered per task), then the sorted task list on standard output.
local tasks = {}

local function register(id, step)
  local list = tasks[id]
  if not list then
    list = {}
    tasks[id] = list
  end
  list[#list + 1] = step
end

local make_upper
make_upper = function(id)
  local t = {}
  t.task = function(x) return make_upper(tostring(x)) end
  t.hook = function(f)
    assert(type(f) == 'function', 'expected function')
    register(id, { hook = f })
    return make_upper(id)
  end
  t.runTask = function(x)
    register(id, { task = tostring(x) })
    return make_upper(id)
  end
  t.using = function() error('not in the stand-in') end
  t.wrap = t.using
  t.tag = t.using
  t.push = t.using
  return t
end

qbk = { task = function(id) return make_upper(tostring(id)) end }
ENV = setmetatable({}, { __index = function(_, k) return os.getenv(k) or '' end })
VAR = setmetatable({}, { __index = function() return '' end })

dofile(arg[1])

local ids = {}
for id in pairs(tasks) do ids[#ids + 1] = id end
table.sort(ids)
io.write(table.concat(ids, '\n'), '\n')
