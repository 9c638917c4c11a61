#include "declare/step_kinds.h"

#include "declare/hook_step.h"
#include "declare/parallel_step.h"
#include "declare/push_declare.h"
#include "declare/run_declare.h"
#include "declare/runtask_step.h"
#include "declare/tag_declare.h"
#include "declare/wrap_declare.h"

namespace qbk {
const fm& StepKinds() {
  static const fm kKinds = {
      {"using", Guarded<newRunSubBuilder>},         {"wrap", Guarded<newWrapSubBuilder>},
      {"runTask", Guarded<newRuntaskSubBuilder>},   {"tag", Guarded<newTagSubBuilder>},
      {"hook", Guarded<newHookSubBuilder>},         {"push", Guarded<newPushSubBuilder>},
      {"parallel", Guarded<newParallelSubBuilder>},
  };
  return kKinds;
}

}  // namespace qbk
