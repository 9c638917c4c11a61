// Parallel groups in the runtime: branches side by side, bounded by the
// job slots, the first failure stopping the others, hooks on the main
// thread. The steps here are probes that meet on a board: each waits for
// what it needs to see (with a bound), so nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "script/lua_helpers.h"
#include "script/runtime.h"
#include "testing/fake_step.h"
#include "testing/forwarding_engine.h"
#include "testing/log_capture.h"
#include "testing/script_test_util.h"
#include "testing/stderr_to_file.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// What the probes of one test share.
class GroupBoard {
 public:
  // Notes that `name` began; returns with the lock released.
  void Begin(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    began_.push_back(name);
    ++running_;
    peak_ = std::max(peak_, running_);
    cv_.notify_all();
  }
  void End(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    ended_.insert(name);
    cv_.notify_all();
  }
  // Waits until `done` holds, at most 20 s; whether it held.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), done);
  }
  // Wakes waiters to look again (an interruption does not notify).
  void Poke() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  // Under the lock, from WaitFor's condition:
  size_t began() const { return began_.size(); }
  bool HasBegun(const std::string& name) const {
    return std::find(began_.begin(), began_.end(), name) != began_.end();
  }
  bool HasEnded(const std::string& name) const { return ended_.count(name) != 0; }
  int running() const { return running_; }

  Lines began_copy() {
    std::lock_guard<std::mutex> lock(mu_);
    return began_;
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Lines began_;
  std::set<std::string> ended_;
  int running_ = 0;
  int peak_ = 0;
};

// A step that does what its function says, between Begin and End.
struct GroupProbe : FakeStep {
  GroupProbe(GroupBoard* board, std::string name, std::function<Status(StepContext&)> body)
      : FakeStep("probe", "Probe [" + name + "]"),
        board(board),
        name(std::move(name)),
        body(std::move(body)) {}
  Status Take(StepContext& context) const override {
    board->Begin(name);
    Status s = body ? body(context) : Status::OK();
    board->End(name);
    return s;
  }
  GroupBoard* board;
  std::string name;
  std::function<Status(StepContext&)> body;
};

// Waits, with the bound, until the run is interrupted for this thread: a
// step that runs until it is stopped.
// Like a step waiting on the engine, it looks at the flag every few
// milliseconds: an interruption wakes no one.
Status GroupUntilStopped() {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  while (!InterruptRequested()) {
    if (std::chrono::steady_clock::now() > bound) return Status::Error("not stopped");
    never.wait_for(lock, std::chrono::milliseconds(5));
  }
  return Status::Interrupted();
}

struct GroupObserver : RunObserver {
  void TaskStarted(const std::vector<std::string>&) override {}
  void TaskEnded(const std::vector<std::string>&, const Status&, int64_t) override {}
  void StepStarted(const Step&, const std::vector<std::string>&) override {}
  void StepEnded(const Step& step, const std::vector<std::string>& chain,
                 const StepEnd& end) override {
    std::lock_guard<std::mutex> lock(mu);
    ends.push_back(ChainText(chain) + " " + step.StartText() + " " + OutcomeOf(end) +
                   (end.branch.empty() ? "" : " in " + end.branch));
  }
  void GroupStarted(const Step&, const std::vector<std::string>& chain,
                    const std::vector<std::string>& branches) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string text = "group-start " + ChainText(chain);
    for (const std::string& b : branches) text += " " + b;
    groups.push_back(text);
  }
  void GroupEnded(const Step&, const std::vector<std::string>& chain,
                  const GroupEnd& end) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string text =
        "group-end " + ChainText(chain) + " " + (end.status.ok() ? "ok" : end.status.message());
    for (const std::string& b : end.failed) text += " failed:" + b;
    for (const std::string& b : end.stopped) text += " stopped:" + b;
    groups.push_back(text);
  }
  Lines Ends() {
    std::lock_guard<std::mutex> lock(mu);
    Lines sorted = ends;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::mutex mu;
  Lines ends;
  Lines groups;
};

// A runtime of its own, for a case of a table.
struct FreshRuntime : ScriptTest {
  void TestBody() override {}
  using ScriptTest::runtime_;
};

class GroupTest : public ScriptTest {
 protected:
  GroupTest() { runtime_.set_jobs(8); }
  ~GroupTest() override { ClearInterrupt(); }

  void Add(const std::string& task, const std::string& name,
           std::function<Status(StepContext&)> body = nullptr) {
    runtime_.AppendStep(task, std::make_unique<GroupProbe>(&board_, name, std::move(body)));
  }
  void Group(const std::string& task, const std::vector<std::string>& ids) {
    std::string code = "qbk.task('" + task + "').parallel(";
    for (size_t i = 0; i < ids.size(); ++i) code += (i ? ", '" : "'") + ids[i] + "'";
    Status s = runtime_.RunString(code + ")");
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // A probe body that waits until `n` probes have begun.
  std::function<Status(StepContext&)> Meet(size_t n) {
    return [this, n](StepContext&) {
      return board_.WaitFor([&] { return board_.began() >= n; })
                 ? Status::OK()
                 : Status::Error("the probes never met");
    };
  }

  GroupBoard board_;
};

TEST_F(GroupTest, BranchesRunSideBySide) {
  for (const char* t : {"a", "b", "c"}) Add(t, t, Meet(3));
  Add("a", "a2");
  Group("ci", {"a", "b", "c"});
  Status s = runtime_.RunTask("ci");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(board_.peak(), 3);
  Lines began = board_.began_copy();
  EXPECT_EQ(began.back(), "a2");  // a branch's steps in their order
}

// Never more steps at once than the slots; one slot runs the tasks one
// after another, in the order given.
TEST_F(GroupTest, JobsBoundTheStepsRunningAtOnce) {
  struct Case {
    int jobs;
    int want_peak;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}};
  for (const Case& c : cases) {
    GroupBoard board;
    FreshRuntime fresh;
    Runtime& runtime = fresh.runtime_;
    runtime.set_jobs(c.jobs);
    for (const char* t : {"a", "b", "c", "d", "e", "f"}) {
      for (int step = 1; step <= 2; ++step) {
        const std::string name = std::string(t) + std::to_string(step);
        // Each waits until the slots are full or nothing else can come.
        runtime.AppendStep(
            t, std::make_unique<GroupProbe>(&board, name, [&board, &c](StepContext&) {
              board.WaitFor(
                  [&] { return board.running() >= c.jobs || board.began() + c.jobs > 12; });
              return Status::OK();
            }));
      }
    }
    ASSERT_TRUE(runtime.RunString("qbk.task('ci').parallel('a', 'b', 'c', 'd', 'e', 'f')").ok());
    ASSERT_TRUE(runtime.RunTask("ci").ok()) << c.jobs;
    EXPECT_EQ(board.peak(), c.want_peak) << c.jobs;
    EXPECT_EQ(runtime.peak_jobs(), c.want_peak) << c.jobs;
    if (c.jobs == 1) {
      EXPECT_EQ(board.began_copy(),
                (Lines{"a1", "a2", "b1", "b2", "c1", "c2", "d1", "d2", "e1", "e2", "f1", "f2"}));
    }
  }
}

// The first failure stops the other branches: their running steps are
// interrupted and no later step starts; the group ends with that error,
// whose step alone is reported as the failed one. With keep_going, the
// others run to their end.
TEST_F(GroupTest, TheFirstFailureStopsTheOthersUnlessKeepGoing) {
  for (bool keep_going : {false, true}) {
    GroupBoard board;
    FreshRuntime fresh;
    Runtime& runtime = fresh.runtime_;
    runtime.set_jobs(4);
    runtime.set_keep_going(keep_going);
    GroupObserver observer;
    runtime.AddObserver(&observer);
    auto add = [&](const std::string& task, const std::string& name,
                   std::function<Status(StepContext&)> body) {
      runtime.AppendStep(task, std::make_unique<GroupProbe>(&board, name, std::move(body)));
    };
    add("a", "a1", [&](StepContext&) {
      board.WaitFor([&] { return board.HasBegun("b1") && board.HasBegun("c1"); });
      return Status::Error("a broke");
    });
    for (const char* t : {"b", "c"}) {
      add(t, std::string(t) + "1", [&, keep_going](StepContext&) {
        if (keep_going) {
          return board.WaitFor([&] { return board.HasEnded("a1"); }) ? Status::OK()
                                                                     : Status::Error("stuck");
        }
        return GroupUntilStopped();
      });
      add(t, std::string(t) + "2", nullptr);
    }
    ASSERT_TRUE(runtime.RunString("qbk.task('ci').parallel('a', 'b', 'c')").ok());
    LogCapture log(0);
    Status s = runtime.RunTask("ci");
    EXPECT_EQ(s.message(), "a broke") << keep_going;
    Lines began = board.began_copy();
    std::sort(began.begin(), began.end());
    if (keep_going) {
      EXPECT_EQ(began, (Lines{"a1", "b1", "b2", "c1", "c2"}));
      EXPECT_EQ(observer.groups.back(), "group-end ci a broke failed:a");
    } else {
      EXPECT_EQ(began, (Lines{"a1", "b1", "c1"}));
      EXPECT_EQ(observer.Ends(),
                (Lines{"ci -> a Probe [a1] failed in a", "ci -> b Probe [b1] stopped in b",
                       "ci -> c Probe [c1] stopped in c",
                       "ci Invoke Tasks [a] [b] [c] in parallel failed"}));
      EXPECT_EQ(observer.groups.back(), "group-end ci a broke failed:a stopped:b stopped:c");
    }
    Lines warnings;
    for (const std::string& line : log.lines()) {
      if (line.find("Failed step") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings,
              (Lines{"WARN [a] Failed step declared at an unknown place in task [ci -> a]"}))
        << keep_going;
  }
}

// With keep_going, a failure inside a group inside a branch is still the
// first failure of the outer group when a sibling of that branch fails
// later, while the inner group goes on: the run fails with it.
TEST_F(GroupTest, WithKeepGoingANestedFirstFailureIsTheOuterGroups) {
  runtime_.set_jobs(4);
  runtime_.set_keep_going(true);
  // b1 fails once the run has taken x1's end, not once x1's body is done:
  // in between, the failure is not yet the group's.
  struct TakenEnds : GroupObserver {
    explicit TakenEnds(GroupBoard* board) : board(board) {}
    void StepEnded(const Step& step, const std::vector<std::string>& chain,
                   const StepEnd& end) override {
      GroupObserver::StepEnded(step, chain, end);
      board->Poke();
    }
    bool Took(const std::string& start_text) {
      std::lock_guard<std::mutex> lock(mu);
      return std::any_of(ends.begin(), ends.end(), [&](const std::string& e) {
        return e.find(" " + start_text + " ") != std::string::npos;
      });
    }
    GroupBoard* board;
  } taken(&board_);
  runtime_.AddObserver(&taken);
  Add("x1", "x1", [](StepContext&) { return Status::Error("x1 broke first"); });
  Add("x2", "x2", [this](StepContext&) {
    return board_.WaitFor([&] { return board_.HasEnded("b1"); }) ? Status::OK()
                                                                 : Status::Error("stuck");
  });
  Add("b", "b1", [this, &taken](StepContext&) {
    board_.WaitFor([&] { return taken.Took("Probe [x1]"); });
    return Status::Error("b broke later");
  });
  Group("x", {"x1", "x2"});
  Group("ci", {"x", "b"});
  LogCapture log(0);
  EXPECT_EQ(runtime_.RunTask("ci").message(), "x1 broke first");
}

// A signal stops every branch; their steps are interrupted, not stopped by
// a sibling, and the group ends interrupted.
TEST_F(GroupTest, AnInterruptionStopsEveryBranch) {
  GroupObserver observer;
  runtime_.AddObserver(&observer);
  Add("a", "a1", [this](StepContext&) {
    board_.WaitFor([&] { return board_.began() >= 2; });
    RequestInterrupt();
    board_.Poke();
    return Status::Interrupted();
  });
  Add("b", "b1", [](StepContext&) { return GroupUntilStopped(); });
  Add("b", "b2");
  Group("ci", {"a", "b"});
  EXPECT_TRUE(runtime_.RunTask("ci").IsInterrupted());
  EXPECT_EQ(board_.began_copy().size(), 2u);
  Lines ends = observer.Ends();
  EXPECT_EQ(ends[0], "ci -> a Probe [a1] interrupted in a");
  EXPECT_EQ(ends[1], "ci -> b Probe [b1] interrupted in b");
}

int GroupOnMainThread(lua_State* L) {
  auto* main = static_cast<std::thread::id*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushboolean(L, std::this_thread::get_id() == *main);
  return 1;
}

// A hook in a branch runs on the main thread, while the other branches'
// steps go on.
TEST_F(GroupTest, HooksInABranchRunOnTheMainThread) {
  std::thread::id main = std::this_thread::get_id();
  lua_State* L = runtime_.lua();
  lua_pushlightuserdata(L, &main);
  lua_pushcclosure(L, GroupOnMainThread, 1);
  lua_setglobal(L, "on_main");
  ASSERT_TRUE(runtime_.RunString("qbk.task('h').hook(function() main = on_main() end)").ok());
  Add("h", "h2", Meet(2));
  Add("b", "b1", Meet(2));
  Group("ci", {"h", "b"});
  Status s = runtime_.RunTask("ci");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Global("main"), "true");
}

// A branch waiting for a job slot never gets the one a failed step frees:
// its group is stopped before the slot is. (It may get one before.)
TEST_F(GroupTest, NoStepStartsInTheSlotAFailureFrees) {
  runtime_.set_jobs(2);
  Add("a", "a1", [this](StepContext&) {
    board_.WaitFor([&] { return board_.HasBegun("b1"); });
    return Status::Error("a broke");
  });
  Add("b", "b1", [](StepContext&) { return GroupUntilStopped(); });
  bool late = false;
  Add("c", "c1", [this, &late](StepContext&) {
    board_.WaitFor([&] {
      late = board_.HasEnded("a1");
      return true;
    });
    return Status::OK();
  });
  Group("ci", {"a", "b", "c"});
  EXPECT_EQ(runtime_.RunTask("ci").message(), "a broke");
  EXPECT_FALSE(late) << "a step began after the failure";
}

// A call for the main thread that a branch asks for once its group is
// stopped is not made: the Lua code never runs.
TEST_F(GroupTest, AStoppedBranchsCallIsNotMade) {
  ASSERT_TRUE(runtime_.RunString("ran = false").ok());
  lua_State* L = runtime_.lua();
  ASSERT_EQ(luaL_dostring(L, "return function() ran = true end"), 0);
  lua_setfield(L, LUA_REGISTRYINDEX, "test-call");
  Status call = Status::OK();
  Add("a", "a1", [this](StepContext&) {
    board_.WaitFor([&] { return board_.HasBegun("h1"); });
    return Status::Error("a broke");
  });
  Add("h", "h1", [&call](StepContext& context) {
    Status s = GroupUntilStopped();
    call = context.tasks->CallFunction("test-call");
    return s;
  });
  Group("ci", {"a", "h"});
  EXPECT_EQ(runtime_.RunTask("ci").message(), "a broke");
  EXPECT_TRUE(call.IsInterrupted()) << call.message();
  EXPECT_EQ(Global("ran"), "false");
}

// A group inside a branch runs its own branches, named after both; a
// run-task step inside a branch runs in that branch.
TEST_F(GroupTest, GroupsNestAndBranchesNameTheirPath) {
  GroupObserver observer;
  runtime_.AddObserver(&observer);
  Add("x1", "x1", Meet(3));
  Add("x2", "x2", Meet(3));
  Add("y", "y", Meet(3));
  Group("x", {"x1", "x2"});
  ASSERT_TRUE(runtime_.RunString("qbk.task('z').runTask('y')").ok());
  Group("ci", {"x", "z"});
  Status s = runtime_.RunTask("ci");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(
      observer.Ends(),
      (Lines{"ci -> x -> x1 Probe [x1] ok in x/x1", "ci -> x -> x2 Probe [x2] ok in x/x2",
             "ci -> x Invoke Tasks [x1] [x2] in parallel ok in x", "ci -> z -> y Probe [y] ok in z",
             "ci -> z Invoke Task [y] ok in z", "ci Invoke Tasks [x] [z] in parallel ok"}));
  EXPECT_EQ(observer.groups, (Lines{"group-start ci x z", "group-start ci -> x x/x1 x/x2",
                                    "group-end ci -> x ok", "group-end ci ok"}));
}

// What makes a group wrong fails it before any branch starts.
TEST_F(GroupTest, MistakesFailTheGroupBeforeAnyBranchStarts) {
  Add("a", "a1");
  auto wrap = std::make_unique<FakeStep>("wrap", "Wrap one");
  wrap->description.Text("NewRepositoryName", "same/name");
  runtime_.AppendStep("w1", std::move(wrap));
  auto tag = std::make_unique<FakeStep>("tag", "Tag two");
  tag->description.Text("repo", "same/name").Text("tag", "latest");
  runtime_.AppendStep("w2", std::move(tag));
  for (const auto& [task, output] : std::vector<std::pair<std::string, std::string>>{
           {"o1", "dist"}, {"o2", "dist/b"}, {"o3", "distro"}}) {
    auto cached = std::make_unique<FakeStep>("run", "Cached " + task);
    cached->description.Texts("Cache.Outputs", {output});
    runtime_.AppendStep(task, std::move(cached));
  }
  struct Case {
    const char* group;
    const char* want;
  } cases[] = {
      {"qbk.task('g1').parallel('a', 'nope')", "No task [nope] is declared"},
      {"qbk.task('g2').parallel('a', 'g2')", "Cyclic task invocation [g2 -> g2]"},
      {"qbk.task('g3').parallel('a', 'w1', 'w2')",
       "Tasks [w1] and [w2] of a parallel group both make the image [same/name:latest]"},
      {"qbk.task('g4').parallel('o1', 'o2')",
       "Tasks [o1] and [o2] of a parallel group both write [dist]"},
      {"qbk.task('g5').parallel('o3', 'o3')", "Task [o3] is named twice in a parallel group"},
      {"qbk.task('g7').parallel('a', 'c7') qbk.task('c7').runTask('g7')",
       "Cyclic task invocation [g7 -> c7 -> g7]"},
      {"qbk.task('g6').parallel('o1', 'o3')", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(runtime_.RunString(c.group).ok());
    LogCapture log;
    const std::string id = std::string(c.group).substr(10, 2);
    Status s = runtime_.RunTask(id);
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok()) << c.group << ": " << s.message();
    } else {
      EXPECT_EQ(s.message().substr(0, std::string(c.want).size()), c.want) << c.group;
    }
  }
  // No branch began: a cycle is found before any starts.
  EXPECT_EQ(board_.began_copy(), Lines{});
}

// A branch's cached steps leave out of their keys what the other branches
// declare as outputs, and know whether those may write the tree anywhere
// while they run.
TEST_F(GroupTest, ABranchKeyLeavesOutTheOutputsOfTheOthers) {
  for (bool sibling_writes : {false, true}) {
    FreshRuntime fresh;
    Runtime& runtime = fresh.runtime_;
    std::vector<std::string> seen;
    bool others_write = !sibling_writes;
    runtime.AppendStep("a", std::make_unique<GroupProbe>(&board_, "a1", [&](StepContext& c) {
                         seen = c.later_outputs;
                         others_write = c.others_write;
                         return Status::OK();
                       }));
    auto cached = std::make_unique<FakeStep>("run", "Cached in b");
    cached->description.Texts("Cache.Inputs", {}).Texts("Cache.Outputs", {"dist/b"});
    cached->may_write = sibling_writes;
    runtime.AppendStep("b", std::move(cached));
    ASSERT_TRUE(runtime.RunString("qbk.task('ci').parallel('a', 'b')").ok());
    ASSERT_TRUE(runtime.RunTask("ci").ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"dist/b"}));
    EXPECT_EQ(others_write, sibling_writes);
  }
}

// A branch of a group inside a branch leaves out of its keys what the
// branches of the outer group declare, as well as its own siblings': they
// all run while it does.
TEST_F(GroupTest, ANestedBranchKeyLeavesOutTheOutputsOfTheOuterBranches) {
  std::vector<std::string> seen;
  Add("x1", "x1", [&seen](StepContext& c) {
    seen = c.later_outputs;
    return Status::OK();
  });
  for (const auto& [task, output] :
       std::vector<std::pair<std::string, std::string>>{{"b", "dist/b"}, {"x2", "dist/x2"}}) {
    auto cached = std::make_unique<FakeStep>("run", "Cached in " + task);
    cached->description.Texts("Cache.Inputs", {}).Texts("Cache.Outputs", {output});
    runtime_.AppendStep(task, std::move(cached));
  }
  Group("x", {"x1", "x2"});
  Group("ci", {"b", "x"});  // b before x: its output is no later step's
  ASSERT_TRUE(runtime_.RunTask("ci").ok());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"dist/b", "dist/x2"}));
}

// On a terminal, the main thread shows the branches that run a step, with
// their time; a step in a branch draws no status of its own over it.
TEST_F(GroupTest, TheStatusLineShowsTheBranchesThatRun) {
  StderrToFile file;
  Default().EnableStatus(true);
  Default().ShowStatus("before the group");  // what an earlier run drew goes
  const std::regex both("Running: a [0-9]+ s, b [0-9]+ s");
  std::atomic<bool> seen{false};
  for (const char* t : {"a", "b"}) {
    Add(t, t, [&, t](StepContext&) {
      Default().ShowStatus(std::string("own status of ") + t);
      // Until the group's line shows both, with a bound; a status drawn
      // wakes no one.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::string text;
      int64_t drawn = 0;
      while (std::chrono::steady_clock::now() < bound) {
        Default().LastStatus(&text, &drawn);
        if (std::regex_match(text, both)) {
          seen = true;
          break;
        }
        std::this_thread::yield();
      }
      return Status::OK();
    });
  }
  Group("ci", {"a", "b"});
  Status s = runtime_.RunTask("ci");
  Default().EnableStatus(false);
  file.Restore();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(seen);
  const std::string text = file.Text();
  EXPECT_EQ(text.find("own status"), std::string::npos) << text;
  // Erased once the group ended: the last thing written.
  EXPECT_EQ(text.substr(text.size() >= 4 ? text.size() - 4 : 0), "\r\x1b[K") << text;
}

// FakeEngine one call at a time, for run steps in two branches: the
// container whose command ends with "fail" is waited for only once the
// other one's output has all been relayed, so the failing step's last lines
// come after the other branch's output.
class TwoOutputsEngine : public ForwardingEngine {
 public:
  explicit TwoOutputsEngine(FakeEngine* inner) : ForwardingEngine(inner), inner_(inner) {}
  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override {
    std::lock_guard<std::mutex> lock(mu_);
    Status s = inner_->CreateContainer(name, config, host, id);
    if (s.ok() && config.Cmd && !config.Cmd->empty() && config.Cmd->back() == "fail") {
      failing_ = *id;
    }
    return s;
  }
  Status StartContainer(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->StartContainer(id);
  }
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override {
    std::lock_guard<std::mutex> lock(mu_);
    Status s = inner_->ContainerLogs(id, tty, out, err);
    if (id != failing_) {
      other_relayed_ = true;
      cv_.notify_all();
    }
    return s;
  }
  Status WaitContainer(const std::string& id, int64_t* exit_code) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (id == failing_)
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return other_relayed_; });
    return inner_->WaitContainer(id, exit_code);
  }
  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->RemoveContainer(id, force, remove_volumes);
  }
  Status StopContainer(const std::string& id, int grace_seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->StopContainer(id, grace_seconds);
  }
  Status InspectImage(const std::string& name, Config* config) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->InspectImage(name, config);
  }
  Status ImageID(const std::string& name, std::string* id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return inner_->ImageID(name, id);
  }
  bool other_relayed() {
    std::lock_guard<std::mutex> lock(mu_);
    return other_relayed_;
  }

 private:
  FakeEngine* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string failing_;
  bool other_relayed_ = false;
};

// What a report is told of each failed step's last lines.
struct TailObserver : RunObserver {
  bool WantsOutput() const override { return true; }
  void TaskStarted(const std::vector<std::string>&) override {}
  void TaskEnded(const std::vector<std::string>&, const Status&, int64_t) override {}
  void StepStarted(const Step&, const std::vector<std::string>&) override {}
  void StepEnded(const Step&, const std::vector<std::string>&, const StepEnd& end) override {
    if (end.failed_here) last_lines = end.report.last_lines;
  }
  Lines last_lines;
};

// The failure report shows the failed branch's own last lines, not what
// the other branch printed meanwhile: the lines shown after the failure and
// those the reports keep.
TEST(GroupFailureReportTest, TheFailedBranchShowsItsOwnLastLines) {
  FakeEngine fake;
  fake.images = {"img:latest"};
  fake.behaviour = [](const Config& config) {
    const bool failing = config.Cmd && config.Cmd->back() == "fail";
    const std::string who = failing ? "a-out " : "b-out ";
    std::string out;
    for (int i = 1; i <= 30; ++i) out += who + std::to_string(i) + "\n";
    return FakeEngine::Run{{{1, out}}, failing ? 2 : 0};
  };
  TwoOutputsEngine engine(&fake);
  FakeEnv env;
  Runtime runtime(StepKinds(), {}, ContextFor(&engine, ".", &env), &env);
  runtime.set_jobs(2);
  runtime.set_keep_going(true);
  TailObserver observer;
  runtime.AddObserver(&observer);
  ASSERT_TRUE(runtime
                  .RunString("qbk.task('a').using('img').run('sh', 'fail')\n"
                             "qbk.task('b').using('img').run('sh', 'pass')\n"
                             "qbk.task('ci').parallel('a', 'b')")
                  .ok());
  LogCapture log(0);
  Status s = runtime.RunTask("ci");
  EXPECT_EQ(s.message().rfind("Unexpected exit code [2]", 0), 0u) << s.message();
  EXPECT_TRUE(engine.other_relayed());
  Lines shown;
  for (const std::string& line : log.lines()) {
    if (line.rfind("SOUT", 0) == 0 || line.rfind("SERR", 0) == 0) shown.push_back(line);
  }
  Lines want;
  for (int i = 11; i <= 30; ++i) want.push_back("a-out " + std::to_string(i));
  // Each line's text, whether the branch's name comes before it or not.
  Lines texts = shown;
  for (std::string& line : texts) {
    const size_t at = line.find("-out ");
    if (at != std::string::npos) line = line.substr(at - 1);
  }
  EXPECT_EQ(texts, want) << ::testing::PrintToString(shown);
  Lines kept;
  for (int i = 11; i <= 30; ++i) kept.push_back("SOUT a-out " + std::to_string(i));
  EXPECT_EQ(observer.last_lines, kept);
}

// A step that may write the tree, or a cached one whose dry-run verdict
// tells whether the steps before it may have changed anything.
struct VerdictProbe : FakeStep {
  VerdictProbe(std::string text, bool writes) : FakeStep("run", std::move(text)), writes(writes) {}
  bool MayWriteTree() const override { return writes; }
  std::string CacheVerdict(StepContext& context) const override {
    if (writes) return "runs: the command changed";
    return context.earlier_change_anywhere ? "may run: an earlier step runs" : "cached: up to date";
  }
  bool writes;
};

// The run judges a branch's cached step without what the other branches
// do, so the dry run must too: a step of another branch that will run is
// no earlier step of it.
TEST_F(GroupTest, TheDryRunJudgesABranchWithoutTheOtherBranchesChanges) {
  runtime_.AppendStep("a", std::make_unique<VerdictProbe>("Writes", true));
  runtime_.AppendStep("b", std::make_unique<VerdictProbe>("Cached", false));
  Group("ci", {"a", "b"});
  std::string plan;
  ASSERT_TRUE(runtime_.DryRun("ci", &plan).ok());
  EXPECT_EQ(plan,
            "Task [ci]\n"
            "  Invoke Tasks [a] [b] in parallel\n"
            "    Task [a]\n"
            "      Writes (runs: the command changed)\n"
            "    Task [b]\n"
            "      Cached (cached: up to date)\n");
}

TEST_F(GroupTest, ParallelTakesTwoOrMoreNames) {
  for (const char* code : {"qbk.task('g').parallel()", "qbk.task('g').parallel('a')",
                           "qbk.task('g').parallel('a', {})"}) {
    EXPECT_FALSE(runtime_.RunString(code).ok()) << code;
  }
}

// The dry run shows a group's branches below it, each task's steps below
// its name, and fails where the run would fail before any branch starts.
TEST_F(GroupTest, TheDryRunShowsTheBranchesBelowTheGroup) {
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    qbk.task('a').hook(function() end)
    qbk.task('b').runTask('a')
    qbk.task('ci').parallel('a', 'b').hook(function() end)
    qbk.task('bad').parallel('a', 'missing')
  )")
                  .ok());
  std::string plan;
  ASSERT_TRUE(runtime_.DryRun("ci", &plan).ok());
  EXPECT_EQ(plan,
            "Task [ci]\n"
            "  Invoke Tasks [a] [b] in parallel\n"
            "    Task [a]\n"
            "      Run Hook\n"
            "    Task [b]\n"
            "      Invoke Task [a]\n"
            "        Run Hook\n"
            "  Run Hook\n");
  plan.clear();
  EXPECT_EQ(runtime_.DryRun("bad", &plan).message(), "No task [missing] is declared");
}

}  // namespace
}  // namespace qbk
