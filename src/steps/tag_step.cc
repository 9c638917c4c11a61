#include "steps/tag_step.h"

#include <memory>

#include "log/loggers.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "util/image_name.h"

namespace qbk {
namespace {

int tagAs(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, TopArg(L), &len);
  tagStepBuilder state = BoundRecord<tagStepBuilder>(L);
  TagImageOptions& options = state.step.tagImageOptions;
  repoNameAndTagFrom(std::string(name, len), &options.repo, &options.tag);
  options.force = true;
  registerStep(L, std::make_unique<tagStep>(state.step));
  return ReturnUpper(L);
}

}  // namespace

int newTagSubBuilder(lua_State* L) {
  static const fm kTagFunctions = {{"as", Guarded<tagAs>}};
  size_t len = 0;
  const char* image = luaL_checklstring(L, TopArg(L), &len);
  tagStepBuilder state;
  state.step.originalName.assign(image, len);
  return ReturnUpperWith(L, kTagFunctions, std::move(state));
}

void tagStep::ShowStartInfo() const {
  logStep.Logf("Tag Image [%s] as [%s:%s]", originalName.c_str(), tagImageOptions.repo.c_str(),
               tagImageOptions.tag.c_str());
}

StepDescription tagStep::Describe() const {
  StepDescription d("tag");
  d.Text("originalName", originalName)
      .Text("repo", tagImageOptions.repo)
      .Text("tag", tagImageOptions.tag)
      .Flag("force", tagImageOptions.force);
  return d;
}

Status tagStep::Take(StepContext& context) const {
  // The engine would take an empty name for a path of its own.
  if (originalName.empty()) return Status::NoSuchImage("No such image: []");
  Status s = CheckImageName(tagImageOptions.repo, tagImageOptions.tag);
  if (!s.ok()) return s;
  return context.client->TagImage(originalName, tagImageOptions.repo, tagImageOptions.tag);
}

}  // namespace qbk
