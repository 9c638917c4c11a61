/*
 * Pairs the name of each step kind with the guarded Lua function that declares it.
 */
#include "steps/step_kinds.h"

#include "steps/hook_step.h"
#include "steps/push_step.h"
#include "steps/run_step.h"
#include "steps/runtask_step.h"
#include "steps/tag_step.h"
#include "steps/wrap_step.h"

namespace qbk {
const fm& StepKinds() {
  // Built on the first call and then kept, so the returned reference stays valid.
  static const fm kKinds = {
      {"using", Guarded<newRunSubBuilder>},       {"wrap", Guarded<newWrapSubBuilder>},
      {"runTask", Guarded<newRuntaskSubBuilder>}, {"tag", Guarded<newTagSubBuilder>},
      {"hook", Guarded<newHookSubBuilder>},       {"push", Guarded<newPushSubBuilder>},
  };
  return kKinds;
}

}  // namespace qbk
