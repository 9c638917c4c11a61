// For tests: a step of a given kind and start text that does nothing, for
// what reads steps from outside (the reports of a run).
#ifndef QUILLBECK_TESTING_FAKE_STEP_H_
#define QUILLBECK_TESTING_FAKE_STEP_H_

#include <string>
#include <vector>

#include "context/step.h"

namespace qbk {

struct FakeStep : Step {
  FakeStep(std::string kind, std::string text) : kind(std::move(kind)), text(std::move(text)) {}
  void ShowStartInfo(const StepLog&) const override {}
  std::string StartText() const override { return text; }
  Status Take(StepContext&) const override { return Status::OK(); }
  StepDescription Describe() const override { return description; }
  // A fake run-task step runs a task, as a real one does; a fake parallel
  // group its `tasks`.
  std::vector<std::string> TasksRun() const override {
    if (kind == "parallel") return tasks;
    return kind == "runTask" ? std::vector<std::string>{text} : std::vector<std::string>{};
  }

  std::string kind;
  std::string text;
  StepDescription description{kind};
  std::vector<std::string> tasks;  // of a parallel group
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_FAKE_STEP_H_
