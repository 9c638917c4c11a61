/*
 * Passes Lua table literals to the two settings parsers and compares the resulting records,
 * written as JSON, with the expected text. The fixture registers parseConfig and parseHost as Lua
 * functions; each stores its record in a global, which the test reads once RunString has
 * succeeded. Two tests go through tables of cases that give either JSON or part of an error
 * message, one passes arguments that are not tables, and the last builds random tables and checks
 * that the Lua stack is empty after each parse.
 */
#include "settings/docker_config.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/container_config_json.h"
#include "testing/log_capture.h"
#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The records the test parsers below produced last.
Config g_config;
// Both globals are assigned after the parser returns, so a parse that raises leaves the earlier
// record in place.
HostConfig g_host;

// parseConfig(t) and parseHost(t) hand their table to the parsers; the host
// parser starts from a record with the default bind and Memory 7.
class SettingsTest : public ScriptTest {
 protected:
  SettingsTest() {
    lua_State* L = runtime_.lua();
    // Lua takes a plain function pointer, so the lambda cannot capture anything; that is why the
    // record goes out through a global.
    lua_pushcfunction(L, [](lua_State* L) -> int {
      // The parser reads the top of the stack, which is the table when it is passed as the sole
      // argument.
      g_config = ParseImageConfigFromLuaTable(L);
      return 0;
    });
    lua_setglobal(L, "parseConfig");
    lua_pushcfunction(L, [](lua_State* L) -> int {
      // Two fields are filled in advance so that the cases can tell a field that was kept from one
      // that was replaced.
      HostConfig start;
      start.Binds = {"./:/source"};
      start.Memory = 7;
      g_host = ParseHostConfigFromLuaTable(L, start);
      return 0;
    });
    lua_setglobal(L, "parseHost");
  }
};

struct Case {
  // Lua source, pasted between the parentheses of the parser call.
  const char* table;
  const char* json;   // the record as the engine receives it; nullptr on error
  const char* error;  // a part of the error message
  // Compared for cases that succeed; every case below expects none, so accepted settings must not
  // log a warning.
  Lines warnings;
};

TEST_F(SettingsTest, ContainerTable) {
  // Numbers lose their fraction toward zero: 1.9 gives 1 and -1.9 gives -1, and the text '512' is
  // taken as a number. Keys match in any case, but an error repeats them as written, as in [Tty].
  // Cmd and Entrypoint appear as null when absent or empty, while other fields are left out when
  // unset or false. A list takes the values and drops the keys, so env = { A = '1' } becomes
  // ["1"]. Ports form a set, so a repeated '80/tcp' appears once.
  const Case cases[] = {
      {"{}", R"({"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ MEMORY = 1024 }", R"({"Memory":1024,"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ memory = 1.9 }", R"({"Memory":1,"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ memory = -1.9 }", R"({"Memory":-1,"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ memory = '512' }", R"({"Memory":512,"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ memory = 'lots' }",
       nullptr,
       "bad value for setting [memory] (number expected, got string)",
       {}},
      // A key that names no setting is a mistake that would leave the step
      // without what it was meant to set.
      {"{ memroy = 1 }",
       nullptr,
       "bad argument #1 to 'parseConfig' (unknown key [memroy] in config; did you mean "
       "[memory]?)",
       {}},
      {"{ evn = { 'A=1' } }", nullptr, "unknown key [evn] in config; did you mean [env]?", {}},
      {"{ lables = { a = 'b' } }",
       nullptr,
       "unknown key [lables] in config; did you mean [labels]?",
       {}},
      {"{ Foo = print }", nullptr, "(unknown key [Foo] in config)", {}},
      {"{ 'x', user = 'u' }", nullptr, "(unknown key [1] in config)", {}},
      {"{ binds = { '/a:/a' } }",
       nullptr,
       "unknown key [binds] in config; it is a key of withHostConfig",
       {}},
      {"{ cmd = { 'sleep', 10 } }", R"({"Cmd":["sleep","10"],"Entrypoint":null})", nullptr, {}},
      {"{ cmd = {} }", R"({"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ entrypoint = { 'sh', '-c' } }", R"({"Cmd":null,"Entrypoint":["sh","-c"]})", nullptr, {}},
      {"{ env = { A = '1' } }", R"({"Env":["1"],"Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ tty = 1 }", nullptr, "bad value for setting [tty] (boolean expected, got number)", {}},
      {"{ Tty = 'true' }",
       nullptr,
       "bad value for setting [Tty] (boolean expected, got string)",
       {}},
      {"{ tty = true, openstdin = false }",
       R"({"Tty":true,"Cmd":null,"Entrypoint":null})",
       nullptr,
       {}},
      {"{ user = 1000 }", R"({"User":"1000","Cmd":null,"Entrypoint":null})", nullptr, {}},
      {"{ user = {} }", nullptr, "bad value for setting [user] (string expected, got table)", {}},
      {"{ ports = { '80/tcp', '80/tcp', '8080' } }",
       R"({"ExposedPorts":{"80/tcp":{},"8080":{}},"Cmd":null,"Entrypoint":null})",
       nullptr,
       {}},
      {"{ volumes = { '/data' } }",
       R"({"Cmd":null,"Volumes":{"/data":{}},"Entrypoint":null})",
       nullptr,
       {}},
      {"{ labels = { stage = 'build', [1] = 2 } }",
       R"({"Cmd":null,"Entrypoint":null,"Labels":{"1":"2","stage":"build"}})",
       nullptr,
       {}},
      {"{ labels = { stage = {} } }",
       nullptr,
       "bad value for [stage] in setting [labels] (string expected, got table)",
       {}},
      {"{ env = 'A=1' }", nullptr, "bad value for setting [env] (table expected, got string)", {}},
      {"{ env = { {} } }", nullptr, "bad entry in setting [env] (string expected, got table)", {}},
      {"{ [true] = 1 }", nullptr, "bad key in config (string expected, got boolean)", {}},
      {"{ hostname = 'h', domainname = 'd', stopsignal = 'SIGTERM', workingdir = '/w', "
       "image = 'i', macaddress = 'm', volumedriver = 'v', volumesfrom = 'c', cpuset = '0' }",
       R"({"Hostname":"h","Domainname":"d","Cpuset":"0","StopSignal":"SIGTERM","Cmd":null,)"
       R"("Image":"i","VolumeDriver":"v","VolumesFrom":"c","WorkingDir":"/w","MacAddress":"m",)"
       R"("Entrypoint":null})",
       nullptr,
       {}},
      {"{ memoryswap = 1, memoryreservation = 2, kernelmemory = 3, cpushares = 4, "
       "attachstdin = true, attachstdout = true, attachstderr = true, stdinonce = true, "
       "networkdisabled = true }",
       R"({"MemorySwap":1,"MemoryReservation":2,"KernelMemory":3,"CpuShares":4,)"
       R"("AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"StdinOnce":true,)"
       R"("Cmd":null,"Entrypoint":null,"NetworkDisabled":true})",
       nullptr,
       {}},
      {"{ portspecs = { 'a' }, dns = { '1.1.1.1' }, securityopts = { 's' }, onbuild = { 'o' }, "
       "expose = { '1/udp' } }",
       R"({"PortSpecs":["a"],"ExposedPorts":{"1/udp":{}},"Cmd":null,"Dns":["1.1.1.1"],)"
       R"("Entrypoint":null,"SecurityOpts":["s"],"OnBuild":["o"]})",
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous case, which could otherwise pass for this one's result.
    g_config = Config();
    LogCapture log(0);
    Status s = runtime_.RunString(std::string("parseConfig(") + c.table + ")");
    // A null `json` marks a case that must fail. The message is searched, not compared whole,
    // since the prefix and the script's position surround the expected part.
    if (c.json == nullptr) {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.table << ": " << s.message();
      continue;
    }
    // Ends the test at once on an unexpected error, since g_config would then hold just the empty
    // record set above.
    ASSERT_TRUE(s.ok()) << c.table << ": " << s.message();
    // Compared as text, so the order of the fields counts as well: Cmd comes before Volumes, and
    // Volumes before Entrypoint.
    EXPECT_EQ(ConfigToJson(g_config).dump(), c.json) << c.table;
    EXPECT_EQ(log.lines(), c.warnings) << c.table;
    // The parser must pop every key and value it pushed while walking the table.
    EXPECT_EQ(lua_gettop(runtime_.lua()), 0);
  }
}

TEST_F(SettingsTest, ContainerTableMustBeATable) {
  // The empty text makes the call parseConfig(), so a missing argument must give the same type
  // error as a string or a number.
  for (const char* arg : {"'x'", "", "1"}) {
    Status s = runtime_.RunString(std::string("parseConfig(") + arg + ")");
    EXPECT_NE(s.message().find("table expected"), std::string::npos) << s.message();
  }
}

TEST_F(SettingsTest, HostTable) {
  // Fields the table does not name keep the starting values, hence Memory 7 in most results. A
  // named list is replaced whole: binds = {} removes the default bind, and the empty list is left
  // out of the JSON. For an unknown key a close match comes first: securityopts is a key of the
  // container table, yet the message suggests [securityopt]. The other table is named when nothing
  // is close, as for memoryreservation. Here volumesfrom takes a list, in the container table a
  // string.
  const Case cases[] = {
      {"{}", R"({"Binds":["./:/source"],"Memory":7})", nullptr, {}},
      {"{ binds = { '/cache:/cache' } }", R"({"Binds":["/cache:/cache"],"Memory":7})", nullptr, {}},
      {"{ binds = {} }", R"({"Memory":7})", nullptr, {}},
      {"{ PRIVILEGED = true }",
       R"({"Binds":["./:/source"],"Privileged":true,"Memory":7})",
       nullptr,
       {}},
      {"{ privileged = 'yes' }",
       nullptr,
       "bad value for setting [privileged] (boolean expected, got string)",
       {}},
      {"{ memory = 1024 }", R"({"Binds":["./:/source"],"Memory":1024})", nullptr, {}},
      {"{ volumesfrom = 'other' }",
       nullptr,
       "bad value for setting [volumesfrom] (table expected, got string)",
       {}},
      {"{ securityopts = { 'x' } }",
       nullptr,
       "bad argument #1 to 'parseHost' (unknown key [securityopts] in host config; did you mean "
       "[securityopt]?)",
       {}},
      {"{ memoryreservation = 1 }",
       nullptr,
       "unknown key [memoryreservation] in host config; it is a key of withConfig",
       {}},
      {"{ dns = {} }", R"({"Binds":["./:/source"],"Memory":7})", nullptr, {}},
      {"{ capadd = { 'A' }, capdrop = { 'B' }, groupadd = { 'g' }, links = { 'l' }, "
       "dnsoptions = { 'o' }, dnssearch = { 's' }, extrahosts = { 'h:1' }, "
       "securityopt = { 'x' }, volumesfrom = { 'c' }, dns = { '1.1.1.1' } }",
       R"({"Binds":["./:/source"],"CapAdd":["A"],"CapDrop":["B"],"GroupAdd":["g"],)"
       R"("Links":["l"],"Dns":["1.1.1.1"],"DnsOptions":["o"],"DnsSearch":["s"],)"
       R"("ExtraHosts":["h:1"],"VolumesFrom":["c"],"SecurityOpt":["x"],"Memory":7})",
       nullptr,
       {}},
      {"{ containeridfile = 'f', publishallports = true, networkmode = 'none', ipcmode = 'i', "
       "pidmode = 'p', utsmode = 'u', readonlyrootfs = true, cgroupparent = 'c', "
       "memoryswap = 1, memoryswappiness = 2, oomkilldisable = true, cpushares = 3, "
       "cpuset = '0', cpusetcpus = '1', cpusetmems = '2', cpuquota = 4, cpuperiod = 5, "
       "blkioweight = 6, volumedriver = 'v' }",
       R"({"Binds":["./:/source"],"ContainerIDFile":"f","PublishAllPorts":true,)"
       R"("NetworkMode":"none","IpcMode":"i","PidMode":"p","UTSMode":"u","ReadonlyRootfs":true,)"
       R"("CgroupParent":"c","Memory":7,"MemorySwap":1,"MemorySwappiness":2,)"
       R"("OomKillDisable":true,"CpuShares":3,"Cpuset":"0","CpusetCpus":"1","CpusetMems":"2",)"
       R"("CpuQuota":4,"CpuPeriod":5,"BlkioWeight":6,"VolumeDriver":"v"})",
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    // The starting bind and Memory 7 come from parseHost itself, so an empty record here means
    // that the parser stored nothing.
    g_host = HostConfig();
    LogCapture log(0);
    Status s = runtime_.RunString(std::string("parseHost(") + c.table + ")");
    if (c.json == nullptr) {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.table << ": " << s.message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.table << ": " << s.message();
    EXPECT_EQ(HostConfigToJson(g_host).dump(), c.json) << c.table;
    EXPECT_EQ(log.lines(), c.warnings) << c.table;
  }
}

// Random tables of known and unknown keys with values of every kind: each
// parse either succeeds or raises a Lua error; nothing crashes or leaks (the
// sanitizer builds run this too).
TEST_F(SettingsTest, RandomTables) {
  // Mixes upper and lower case, keys that one of the tables refuses, such as `binds` in the
  // container table, and `nokey`, so that both lookups and error paths are reached.
  const char* keys[] = {"memory",      "MEMORY",     "cmd",       "Env",         "ports",
                        "labels",      "tty",        "user",      "binds",       "privileged",
                        "volumesfrom", "dns",        "volumes",   "nokey",       "1",
                        "workingdir",  "entrypoint", "cpushares", "securityopt", "image"};
  // Some values sit at the edge of a conversion: 2^63 is one more than the largest int64_t, '1e3'
  // is text that reads as a number, and the last one reaches Lua as '\0', a string holding a zero
  // byte.
  const char* values[] = {"1",        "-2.5",     "'x'",          "true", "false",
                          "{}",       "{'a', 2}", "{k = 'v'}",    "{{}}", "print",
                          "{1, {2}}", "'1e3'",    "{[true] = 1}", "2^63", "'\\0'"};
  // With a fixed seed, running the same build again makes the same tables, so a failure can be
  // repeated.
  std::mt19937 rng(1217);
  LogCapture log(2);  // keep the warnings out of the test output
  int ok = 0, failed = 0;
  const int kExecutions = 5000;
  for (int i = 0; i < kExecutions; ++i) {
    std::string table = "{";
    // Zero to five entries; zero gives "{}", which both parsers accept.
    int n = rng() % 6;
    for (int k = 0; k < n; ++k) {
      // About one entry in five has no key of its own. Lua numbers such entries from 1, and the
      // container table refuses the first as unknown key [1].
      if (rng() % 5 == 0) {
        table += values[rng() % std::size(values)];  // a list entry
      } else {
        // The ["key"] form is needed because "1" is not a valid Lua name and could not be written
        // as 1 = value.
        table += std::string("[\"") + keys[rng() % std::size(keys)] +
                 "\"] = " + values[rng() % std::size(values)];
      }
      // Lua allows a separator after the last entry, so it need not be removed.
      table += ", ";
    }
    table += "}";
    const char* parser = rng() % 2 ? "parseConfig" : "parseHost";
    Status s = runtime_.RunString(std::string(parser) + "(" + table + ")");
    (s.ok() ? ok : failed)++;
    // Checked after failures too: an error must not leave values on the stack, and stopping here
    // points to the first table that does.
    ASSERT_EQ(lua_gettop(runtime_.lua()), 0);
  }
  // Without these two checks the test would still pass if every table were refused, or every one
  // accepted, and one of the two paths would go untested.
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace qbk
