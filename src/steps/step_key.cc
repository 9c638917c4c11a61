#include "steps/step_key.h"

#include <algorithm>

#include "cache/sha256.h"
#include "log/qlog.h"
#include "util/strings.h"

namespace qbk {
namespace {

// Whether `field` holds an environment: NAME=VALUE entries whose values
// may be secrets.
bool IsEnvironment(const StepDescription::Field& field) {
  return field.type == StepDescription::Type::kTexts &&
         (field.name == "Env" || EndsWith(field.name, ".Env"));
}

// The field as an explanation shows it: an environment's values not at
// all, since even a digest gives a short secret away.
std::string Shown(const StepDescription::Field& field) {
  if (!IsEnvironment(field)) return StepDescription::CanonicalField(field);
  StepDescription::Field shown = field;
  for (std::string& entry : shown.texts) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    entry = entry.substr(0, eq + 1) + "(not shown)";
  }
  return StepDescription::CanonicalField(shown);
}

}  // namespace

void AddStep(CacheKey* key, const std::string& image_id, const StepDescription& d,
             const std::vector<std::string>& left_out) {
  key->Add("image", image_id);
  for (const StepDescription::Field& f : d.fields()) {
    if (std::find(left_out.begin(), left_out.end(), f.name) != left_out.end()) continue;
    const std::string text = StepDescription::CanonicalField(f);
    key->Add("field", text, key->explaining() ? Shown(f) : std::string());
  }
}

void ExplainEntries(CacheKey* key, ListingPass* pass) {
  if (!key->explaining()) return;
  // Owners and extended attributes are hashed too, so they are shown too.
  pass->each = [key](const ListedEntry& e) {
    key->Explain("input " + e.path + ": " + e.state + (e.meta.empty() ? "" : " " + e.meta));
  };
}

void AddTree(CacheKey* key, const char* name, const ListingPass& pass) {
  key->Add(name, pass.digest);
}

std::string FinishKey(CacheKey* key) {
  const bool explaining = key->explaining();
  std::string made = key->Finish();
  if (explaining) key->Explain("= " + made);
  return made;
}

CacheKey::Sink KeyLog(bool on, const Logger& info) {
  if (!on) return nullptr;
  // A file name or a command word may hold a line feed or an escape: such a
  // line is quoted, so that it stays one line of the log.
  return [info](std::string_view line) { info.Logf("Cache key: %s", ForLog(line).c_str()); };
}

}  // namespace qbk
