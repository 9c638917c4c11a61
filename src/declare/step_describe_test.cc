// Each step kind describes itself: every value that decides its result is
// in its description, which reads back as it was written.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "declare/hook_step.h"
#include "declare/runtask_step.h"
#include "steps/push_step.h"
#include "steps/remote_wrap.h"
#include "steps/run_step.h"
#include "steps/tag_step.h"
#include "steps/wrap_step.h"

namespace qbk {
namespace {

std::unique_ptr<Step> Run() {
  auto s = std::make_unique<executeImage>(InitialRunStep());
  s->Config.Image = "builder";
  s->Config.Cmd = StringList{"make", "test"};
  return s;
}
std::unique_ptr<Step> Wrap() {
  auto s = std::make_unique<asImage>();
  s->SourceDir = "dist";
  s->NewRepositoryName = "app:1";
  return s;
}
std::unique_ptr<Step> Tag() {
  auto s = std::make_unique<tagStep>();
  s->originalName = "app:1";
  s->tagImageOptions = {"reg:5000/team/app", "1", true};
  return s;
}
std::unique_ptr<Step> Push() {
  auto s = std::make_unique<pushStep>();
  s->name = "reg:5000/team/app";
  s->tag = "1";
  return s;
}
std::unique_ptr<Step> Hook() {
  auto s = std::make_unique<hookStep>();
  s->DeclaredAt = "qbkfile.lua:3";
  return s;
}
std::unique_ptr<Step> RunTask() {
  auto s = std::make_unique<runtaskStep>();
  s->taskID = "test";
  return s;
}

// For each kind: a fresh step, and a change to each field of its record.
template <typename T>
std::function<void(Step*)> On(std::function<void(T*)> change) {
  return [change](Step* s) { change(static_cast<T*>(s)); };
}
struct Kind {
  const char* kind;
  std::function<std::unique_ptr<Step>()> make;
  std::vector<std::pair<const char*, std::function<void(Step*)>>> changes;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kKinds = {
      {"run",
       Run,
       {{"Config", On<executeImage>([](executeImage* s) { s->Config.Env.push_back("A=1"); })},
        {"Config.Image", On<executeImage>([](executeImage* s) { s->Config.Image = "other"; })},
        {"Config.Cmd", On<executeImage>([](executeImage* s) { s->Config.Cmd->push_back("-j"); })},
        {"HostConfig",
         On<executeImage>([](executeImage* s) { s->HostConfig.Binds.push_back("/c:/c"); })},
        {"ExpectedCode", On<executeImage>([](executeImage* s) { s->ExpectedCode = 2; })},
        {"ExpectedStdout", On<executeImage>([](executeImage* s) {
           std::string error;
           s->ExpectedStdoutMatcher = CompileMatcher("PASS", &error);
         })},
        {"ExpectedStderr", On<executeImage>([](executeImage* s) {
           std::string error;
           s->ExpectedStderrMatcher = CompileMatcher("PASS", &error);
         })}}},
      {"wrap",
       Wrap,
       {{"SourceDir", On<asImage>([](asImage* s) { s->SourceDir = "dist/"; })},
        {"TargetDir", On<asImage>([](asImage* s) { s->TargetDir = "/app"; })},
        {"ParentImage", On<asImage>([](asImage* s) { s->ParentImage = "base"; })},
        {"NewRepositoryName", On<asImage>([](asImage* s) { s->NewRepositoryName = "app:2"; })},
        {"Config", On<asImage>([](asImage* s) { s->Config.Labels["a"] = "b"; })},
        {"ForbidRemoteRetry", On<asImage>([](asImage* s) { s->ForbidRemoteRetry = true; })}}},
      {"tag",
       Tag,
       {{"originalName", On<tagStep>([](tagStep* s) { s->originalName = "app:2"; })},
        {"repo", On<tagStep>([](tagStep* s) { s->tagImageOptions.repo = "other"; })},
        {"tag", On<tagStep>([](tagStep* s) { s->tagImageOptions.tag = "2"; })},
        {"force", On<tagStep>([](tagStep* s) { s->tagImageOptions.force = false; })}}},
      {"push",
       Push,
       {{"name", On<pushStep>([](pushStep* s) { s->name = "reg:5001/team/app"; })},
        {"tag", On<pushStep>([](pushStep* s) { s->tag = "2"; })}}},
      {"hook", Hook, {{"DeclaredAt", On<hookStep>([](hookStep* s) { s->DeclaredAt = "x:4"; })}}},
      {"runTask",
       RunTask,
       {{"taskID", On<runtaskStep>([](runtaskStep* s) { s->taskID = "tset"; })}}},
  };
  return kKinds;
}

TEST(StepDescribeTest, EachKindReadsBack) {
  for (const Kind& k : Kinds()) {
    StepDescription d = k.make()->Describe();
    EXPECT_EQ(d.kind(), k.kind);
    StepDescription back;
    ASSERT_TRUE(StepDescription::Parse(d.Canonical(), &back).ok()) << k.kind;
    EXPECT_EQ(back, d) << k.kind;
    EXPECT_EQ(k.make()->Describe().Canonical(), d.Canonical()) << k.kind;
  }
}

// Every field changes the description; no two changes give the same one.
TEST(StepDescribeTest, EveryFieldOfEveryKindCounts) {
  for (const Kind& k : Kinds()) {
    const std::string unchanged = k.make()->Describe().Canonical();
    std::set<std::string> seen = {unchanged};
    for (const auto& [field, change] : k.changes) {
      std::unique_ptr<Step> s = k.make();
      change(s.get());
      EXPECT_TRUE(seen.insert(s->Describe().Canonical()).second) << k.kind << " " << field;
    }
  }
}

// Where a step was declared is not what it is, but for a hook.
TEST(StepDescribeTest, TheDeclarationPlaceOnlyForAHook) {
  for (const Kind& k : Kinds()) {
    std::unique_ptr<Step> a = k.make(), b = k.make();
    b->DeclaredAt = "elsewhere.lua:9";
    EXPECT_EQ(a->Describe() == b->Describe(), std::string(k.kind) != "hook") << k.kind;
  }
}

// A step's name (named) is not what it is: no description, so no cache
// key, reads it.
TEST(StepDescribeTest, TheNameIsNoPartOfIt) {
  for (const Kind& k : Kinds()) {
    std::unique_ptr<Step> a = k.make(), b = k.make();
    b->Name = "unit tests";
    EXPECT_EQ(a->Describe().Canonical(), b->Describe().Canonical()) << k.kind;
  }
}

// The remote wrap's encoded task carries the whole description.
TEST(StepDescribeTest, TheEncodedWrapTaskKeepsTheDescription) {
  asImage step;
  step.SourceDir = "dist";
  step.TargetDir = "/app";
  step.ParentImage = "base:1";
  step.NewRepositoryName = "reg:5000/app:1";
  step.Config.Env = {"A=1"};
  step.Config.Cmd = StringList{};
  step.Config.Labels = {{"k", "v"}};
  step.ForbidRemoteRetry = true;
  std::unique_ptr<asImage> back;
  ASSERT_TRUE(DecodeWrapStep(EncodeWrapTask(step), &back).ok());
  EXPECT_EQ(back->Describe(), step.Describe());
}

}  // namespace
}  // namespace qbk
