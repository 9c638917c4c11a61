// What a step is, as plain data: its kind and every value that decides its
// result, field by field in a fixed order. Canonical: the same step always
// gives the same bytes (Canonical), and a change to any such value changes
// them. What reads a step from outside (a cache key, an event stream, a dry
// run) reads this, never the step record.
#ifndef QUILLBECK_CONTEXT_STEP_DESCRIPTION_H_
#define QUILLBECK_CONTEXT_STEP_DESCRIPTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/container_config.h"
#include "util/status.h"

namespace qbk {

class StepDescription {
 public:
  enum class Type { kText, kNumber, kFlag, kTexts, kNone };
  struct Field {
    std::string name;
    Type type = Type::kNone;
    std::string text;                // kText
    int64_t number = 0;              // kNumber
    bool flag = false;               // kFlag
    std::vector<std::string> texts;  // kTexts, in order
    bool operator==(const Field&) const = default;
  };

  StepDescription() = default;
  explicit StepDescription(std::string kind) : kind_(std::move(kind)) {}

  // The step kind: "run", "wrap", "tag", "push", "hook", "runTask".
  const std::string& kind() const { return kind_; }
  const std::vector<Field>& fields() const { return fields_; }
  // The field `name`, or null.
  const Field* Find(std::string_view name) const;

  // Each appends one field. Names are plain words (letters, digits, ".").
  StepDescription& Text(std::string name, std::string value);
  StepDescription& Number(std::string name, int64_t value);
  StepDescription& Flag(std::string name, bool value);
  StepDescription& Texts(std::string name, std::vector<std::string> values);
  // A value that is absent, which differs from every present one (an empty
  // list included).
  StepDescription& None(std::string name);
  // Every field of `config`, named "PREFIX.FIELD" with the engine's names
  // (ConfigFields), in the table's order.
  StepDescription& AddConfig(const std::string& prefix, const Config& config);
  // Every field of `host`, as AddConfig, with its Mounts after its Binds.
  StepDescription& AddHostConfig(const std::string& prefix, const HostConfig& host);

  // A copy without the fields named in `names`.
  StepDescription Without(std::span<const char* const> names) const;

  // The canonical bytes: "quillbeck step 1\n", the kind, then one line a
  // field, every text length-prefixed, so that no two descriptions share
  // them.
  std::string Canonical() const;
  // The line Canonical writes for `field`, without its line feed.
  static std::string CanonicalField(const Field& field);
  // Reads what Canonical wrote. Fails with "not a step description: WHY".
  static Status Parse(std::string_view canonical, StepDescription* out);

  bool operator==(const StepDescription&) const = default;

 private:
  // Appends `field` under `name`, of `type`.
  StepDescription& Add(std::string name, Type type, Field field);

  std::string kind_;
  std::vector<Field> fields_;
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_STEP_DESCRIPTION_H_
