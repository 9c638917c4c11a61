/*
 * Turns the calls made during a run into JSON objects and appends each to the file as one line.
 * Every event starts from the same name and time stamp, takes on its task or step fields, and is
 * serialized once, at the end. The state kept between calls is the map of running branch tasks:
 * the start of a group fills it, the end of the group empties it, and the events between look up
 * their branch in it. A group's start must therefore be reported before the events of its
 * branches, and its end after them.
 */
#include "app/event_log.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "app/version.h"
#include "util/strings.h"

namespace qbk {
namespace {

using nlohmann::json;

// The names of "NAME=VALUE" entries: the part before the first "=".
json EnvNames(const std::vector<std::string>& entries) {
  // Starts as an array so that an empty environment is written as [] and not null.
  json names = json::array();
  // An entry without "=" is kept whole, as find then returns npos: "TOKEN=x" gives "TOKEN" and
  // "BARE" gives "BARE".
  for (const std::string& entry : entries) names.push_back(entry.substr(0, entry.find('=')));
  return names;
}

json DescriptionObject(const StepDescription& d) {
  json fields = json::object();
  for (const StepDescription::Field& f : d.fields()) {
    json& v = fields[f.name];
    switch (f.type) {
      case StepDescription::Type::kText:
        v = f.text;
        break;
      case StepDescription::Type::kNumber:
        v = f.number;
        break;
      case StepDescription::Type::kFlag:
        v = f.flag;
        break;
      case StepDescription::Type::kTexts:
        // The field's name alone decides whether values are dropped, so a new list of environment
        // entries must be named "Env" or end in ".Env" to keep them out of the file.
        v = f.name == "Env" || EndsWith(f.name, ".Env") ? EnvNames(f.texts) : json(f.texts);
        break;
      case StepDescription::Type::kNone:
        v = nullptr;
        break;
    }
  }
  return json{{"kind", d.kind()}, {"fields", std::move(fields)}};
}

// An indent of -1 puts the object on one line, and newlines inside strings are escaped, so the
// newline added here is the only one in the record.
std::string Line(const json& event) {
  // Text that is not UTF-8 (a container's, a path's) is written with
  // U+FFFD for each bad byte rather than failing the event.
  return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Cuts off the fraction: 1234567890 ns is 1234 ms, and anything under a millisecond is 0.
int64_t Millis(int64_t nanos) { return nanos / 1000000; }

}  // namespace

std::string DescriptionJson(const StepDescription& description) {
  return DescriptionObject(description).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// {"event": NAME, "time": "YYYY-MM-DDThh:mm:ssZ"}
json Event(const char* name, const Env* env) {
  time_t now = static_cast<time_t>(env->WallSeconds());
  struct tm utc;
  // Stays an empty string when the clock value cannot be converted, so "time" is present either
  // way.
  char stamp[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return json{{"event", name}, {"time", stamp}};
}

void AddTask(json& event, const std::vector<std::string>& chain, const std::string& branch) {
  event["task"] = chain.empty() ? "" : chain.back();
  event["chain"] = chain;
  if (!branch.empty()) event["branch"] = branch;
}

// Takes the description from the caller, so that StepEnded can describe the step once and use the
// result for both the kind and the full description.
void AddStep(json& event, const Step& step, const std::vector<std::string>& chain,
             const std::string& branch, const StepDescription& d) {
  AddTask(event, chain, branch);
  event["kind"] = d.kind();
  event["declared_at"] = step.DeclaredAt;
  event["text"] = step.StartText();
  if (!step.Name.empty()) event["name"] = step.Name;
}

}  // namespace

void EventLog::RunStarted(const std::vector<std::string>& tasks, const std::string& work_dir,
                          const std::string& engine) {
  json e = Event("run-start", env_);
  e["version"] = std::string(kVersion);
  e["tasks"] = tasks;
  e["work_dir"] = work_dir;
  e["engine"] = engine;
  file_.Append(Line(e));
}

void EventLog::RunEnded(const Status& status, int64_t nanos) {
  json e = Event("run-end", env_);
  // A help request is a status that is not OK, yet it counts as success: exit status 0 and no
  // error text.
  const bool ok = status.ok() || status.IsHelpRequest();
  e["exit_status"] = ok ? 0 : 1;
  e["duration_ms"] = Millis(nanos);
  if (!ok) e["error"] = status.message();
  file_.Append(Line(e));
}

void EventLog::TaskStarted(const std::vector<std::string>& chain) {
  json e = Event("task-start", env_);
  AddTask(e, chain, BranchOf(chain));
  file_.Append(Line(e));
}

void EventLog::TaskEnded(const std::vector<std::string>& chain, const Status& status,
                         int64_t nanos) {
  json e = Event("task-end", env_);
  AddTask(e, chain, BranchOf(chain));
  e["outcome"] = status.ok() ? "ok" : status.IsInterrupted() ? "interrupted" : "failed";
  e["duration_ms"] = Millis(nanos);
  if (!status.ok()) e["error"] = status.message();
  file_.Append(Line(e));
}

void EventLog::StepStarted(const Step& step, const std::vector<std::string>& chain) {
  json e = Event("step-start", env_);
  AddStep(e, step, chain, BranchOf(chain), step.Describe());
  file_.Append(Line(e));
}

void EventLog::StepEnded(const Step& step, const std::vector<std::string>& chain,
                         const StepEnd& end) {
  json e = Event("step-end", env_);
  const StepDescription d = step.Describe();
  // The branch comes with the step's end here, while the other events look it up from the chain.
  AddStep(e, step, chain, end.branch, d);
  e["description"] = DescriptionObject(d);
  e["outcome"] = OutcomeOf(end);
  e["duration_ms"] = Millis(end.nanos);
  const StepReport& r = end.report;
  if (!r.container.empty()) e["container"] = r.container;
  if (!r.container_id.empty()) e["container_id"] = r.container_id;
  if (!r.image.empty()) e["image"] = r.image;
  if (!r.image_id.empty()) e["image_id"] = r.image_id;
  // Tests whether a code is present, not its value, so an exit code of 0 is written too.
  if (r.exit_code) e["exit_code"] = *r.exit_code;
  if (!r.digest.empty()) e["digest"] = r.digest;
  if (!r.cache.empty()) e["cache"] = r.cache;
  if (!r.cache_reason.empty()) e["cache_reason"] = r.cache_reason;
  if (!end.status.ok()) {
    e["error"] = end.status.message();
    e["failed_here"] = end.failed_here;
  }
  file_.Append(Line(e));
}

std::string EventLog::BranchOf(const std::vector<std::string>& chain) const {
  if (branches_.empty()) return "";
  std::vector<std::string> prefix = chain;
  // Drops tasks from the end until a known chain is left, so the innermost branch wins: with {ci,
  // docs} and {ci, docs, pdf} known, {ci, docs, pdf, fonts} finds the latter.
  for (; !prefix.empty(); prefix.pop_back()) {
    auto it = branches_.find(prefix);
    if (it != branches_.end()) return it->second.first;
  }
  return "";
}

void EventLog::GroupStarted(const Step& step, const std::vector<std::string>& chain,
                            const std::vector<std::string>& branches) {
  json e = Event("group-start", env_);
  // This finds the branch the group itself runs in, if any. Its own branches are stored under
  // longer chains and cannot match.
  AddStep(e, step, chain, BranchOf(chain), step.Describe());
  e["branches"] = branches;
  file_.Append(Line(e));
  const std::vector<std::string> ids = step.TasksRun();
  // Names and task ids are paired by position, and the shorter list ends the loop.
  for (size_t i = 0; i < branches.size() && i < ids.size(); ++i) {
    std::vector<std::string> task = chain;
    task.push_back(ids[i]);
    // A new entry starts with a count of 0. A task named twice in the group reaches 2, and
    // GroupEnded counts it down once for each naming.
    auto& [name, groups] = branches_[task];
    name = branches[i];
    ++groups;
  }
}

void EventLog::GroupEnded(const Step& step, const std::vector<std::string>& chain,
                          const GroupEnd& end) {
  std::vector<std::string> branches;
  // Depends on TasksRun giving the same ids as when the group started, or entries would stay
  // behind and mark later events.
  for (const std::string& id : step.TasksRun()) {
    std::vector<std::string> task = chain;
    task.push_back(id);
    auto it = branches_.find(task);
    if (it == branches_.end()) continue;
    // The name is copied before the count drops, because the erase below may destroy the entry.
    branches.push_back(it->second.first);
    if (--it->second.second == 0) branches_.erase(it);
  }
  json e = Event("group-end", env_);
  AddStep(e, step, chain, BranchOf(chain), step.Describe());
  e["branches"] = branches;
  e["outcome"] = end.status.ok() ? "ok" : end.status.IsInterrupted() ? "interrupted" : "failed";
  e["duration_ms"] = Millis(end.nanos);
  e["side_by_side_ms"] = Millis(end.side_by_side_nanos);
  e["failed"] = end.failed;
  e["stopped"] = end.stopped;
  if (!end.status.ok()) e["error"] = end.status.message();
  file_.Append(Line(e));
}

}  // namespace qbk
