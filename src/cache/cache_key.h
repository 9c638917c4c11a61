// The key of a cached step: one digest of every input that decides the
// step's result, each hashed with its name and length, so that no two lists
// of inputs share a key. Both kinds of cached step (run steps and wraps)
// make their keys here, from their kind, the ID of the image they start
// from, their description (every field of it but those named as left out)
// and the digest of the tree they read.
//
// Asked to explain, a key also hands a line for each input it hashed, in
// order, to a sink of the caller's, so that the keys two machines made can
// be compared line by line.
#ifndef QUILLBECK_CACHE_CACHE_KEY_H_
#define QUILLBECK_CACHE_CACHE_KEY_H_

#include <functional>
#include <string>
#include <string_view>

#include "cache/sha256.h"

namespace qbk {

class CacheKey {
 public:
  // Where the lines that explain a key go, "NAME: VALUE", as they come.
  using Sink = std::function<void(std::string_view line)>;

  // A key of a step of kind `kind` ("run", "wrap"); each input is explained
  // to `explain` when it is not null.
  explicit CacheKey(std::string_view kind, Sink explain = nullptr);
  CacheKey(const CacheKey&) = delete;
  CacheKey& operator=(const CacheKey&) = delete;

  // Hashes the input `name` with the value `value`.
  void Add(std::string_view name, std::string_view value);
  // The same, explained as `shown` ("NAME: SHOWN"): a value that must not
  // be shown in the clear.
  void Add(std::string_view name, std::string_view value, std::string_view shown);
  // Keeps a line that explains an input already hashed (under another
  // name, as part of a digest) without hashing it again.
  void Explain(std::string_view line);

  // The key, 64 hex digits. Ends the key: nothing is added after it.
  std::string Finish();

  bool explaining() const { return explain_ != nullptr; }

 private:
  void Hash(std::string_view name, std::string_view value);

  Sha256 digest_;
  Sink explain_;
};

}  // namespace qbk

#endif  // QUILLBECK_CACHE_CACHE_KEY_H_
