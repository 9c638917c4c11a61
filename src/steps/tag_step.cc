/*
 * Describes, announces and carries out the tagging of an image, refusing bad names before the
 * engine client is called.
 */
#include "steps/tag_step.h"

#include <memory>

#include "util/image_name.h"

namespace qbk {
std::string tagStep::StartText() const {
  // Repo "reg:5000/group/app" with tag "1.0" shows as [reg:5000/group/app:1.0].
  return "Tag Image [" + originalName + "] as [" + tagImageOptions.repo + ":" +
         tagImageOptions.tag + "]";
}

void tagStep::ShowStartInfo(const StepLog& log) const {
  // Passed as an argument, so a percent sign in a name is not read as a format.
  log.step().Logf("%s", StartText().c_str());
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
  // A failed check is returned as it is, and nothing is tagged.
  Status s = CheckImageName(tagImageOptions.repo, tagImageOptions.tag);
  if (!s.ok()) return s;
  return context.client->TagImage(originalName, tagImageOptions.repo, tagImageOptions.tag);
}

}  // namespace qbk
