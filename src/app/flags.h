// The command-line option parser. Options take one or two leading dashes;
// parsing stops at the first argument that is not an option or after "--".
// A value follows in the next argument or after "=" in the same one; a
// boolean option takes a value only in the "=" form (-T=false).
//
// On an undefined option or a bad value the parser writes a one-line message
// and the help listing to its output and returns the message as the error;
// -h, -help, --h and --help write the listing and return a help request.
#ifndef QUILLBECK_APP_FLAGS_H_
#define QUILLBECK_APP_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qbk {

// The value behind an option.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores `text`; on failure returns the reason ("parse error").
  virtual Status Set(std::string_view text) = 0;
  // The value as text (used for the default in the help listing).
  virtual std::string String() const = 0;
  // The type word of the help listing; empty for booleans.
  virtual const char* TypeWord() const = 0;
  virtual bool IsBool() const { return false; }
  // Whether the help listing shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

// The KEY=VALUE table of the variables option. Set splits at the first "=".
class VariablesValue : public FlagValue {
 public:
  explicit VariablesValue(std::map<std::string, std::string>* table) : table_(table) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  const char* TypeWord() const override { return "value"; }

 private:
  std::map<std::string, std::string>* table_;
};

// Writes the parser's messages and help listing.
using FlagOutput = std::function<void(std::string_view)>;

class FlagSet {
 public:
  FlagSet(std::string name, FlagOutput output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetName(std::string name) { name_ = std::move(name); }

  // Define options writing into the given variables, which must outlive the
  // set. Several names may share one variable.
  void String(const std::string& name, std::string* var, const std::string& def,
              const std::string& usage);
  void Int(const std::string& name, int64_t* var, int64_t def, const std::string& usage);
  void Bool(const std::string& name, bool* var, bool def, const std::string& usage);
  void Var(const std::string& name, std::unique_ptr<FlagValue> value, const std::string& usage);

  // Parses `args` (without the program name). The arguments left over are
  // in Args().
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The help listing, "Usage of NAME:" and one entry per option in byte
  // order of the names.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::unique_ptr<FlagValue> value;
    std::string def;  // the default as text
  };

  // Parses one option at args_[0]. Returns false in *more when parsing ends.
  Status ParseOne(bool* more);
  Status Fail(std::string message);
  void Define(const std::string& name, std::unique_ptr<FlagValue> value, const std::string& usage);

  std::string name_;
  FlagOutput output_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
};

// Integer parsing as the verbosity option reads it: optional sign, then
// decimal, or 0x / 0o / 0b / leading-0 octal, with "_" between digits when a
// base prefix is used. Returns "parse error" or "value out of range".
Status ParseInt64(std::string_view text, int64_t* out);

// Boolean parsing: 1 t T TRUE true True, 0 f F FALSE false False.
Status ParseBool(std::string_view text, bool* out);

}  // namespace qbk

#endif  // QUILLBECK_APP_FLAGS_H_
