#include "cache/cache_key.h"

namespace qbk {
namespace {

// The version of how keys are made: a new one makes every earlier entry a
// miss, never a wrong hit.
constexpr char kFormat[] = "quillbeck cache key 2";

}  // namespace

CacheKey::CacheKey(std::string_view kind, Sink explain) : explain_(std::move(explain)) {
  Hash("format", kFormat);
  Add("kind", kind);
}

void CacheKey::Hash(std::string_view name, std::string_view value) {
  digest_.Update(name);
  digest_.Update(" " + std::to_string(value.size()) + " ");
  digest_.Update(value);
  digest_.Update("\n");
}

void CacheKey::Add(std::string_view name, std::string_view value) {
  Hash(name, value);
  if (explain_) Explain(std::string(name) + ": " + std::string(value));
}

void CacheKey::Add(std::string_view name, std::string_view value, std::string_view shown) {
  Hash(name, value);
  if (explain_) Explain(std::string(name) + ": " + std::string(shown));
}

void CacheKey::Explain(std::string_view line) {
  if (explain_) explain_(line);
}

std::string CacheKey::Finish() { return digest_.HexDigest(); }

}  // namespace qbk
