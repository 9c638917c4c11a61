#include "steps/step_kinds.h"

#include "steps/hook_step.h"
#include "steps/run_step.h"
#include "steps/runtask_step.h"
#include "steps/wrap_step.h"

namespace qbk {
namespace {

// The step kinds that come with later releases of this tool raise a clear
// error instead of silently doing nothing.
template <const char* kName>
int NotAvailable(lua_State* L) {
  return luaL_error(L, "%s is not available yet in this build of quillbeck", kName);
}
constexpr char kTag[] = "tag";
constexpr char kPush[] = "push";

}  // namespace

const fm& StepKinds() {
  static const fm kKinds = {
      {"using", Guarded<newRunSubBuilder>},       {"wrap", Guarded<newWrapSubBuilder>},
      {"runTask", Guarded<newRuntaskSubBuilder>}, {"tag", NotAvailable<kTag>},
      {"hook", Guarded<newHookSubBuilder>},       {"push", NotAvailable<kPush>},
  };
  return kKinds;
}

}  // namespace qbk
