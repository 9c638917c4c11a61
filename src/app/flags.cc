/*
 * Reads command-line options into variables supplied by the caller and builds the help listing.
 * The typed methods store the default in the variable, wrap its pointer in a FlagValue and hand
 * that to Define, which files it under the option's name. Parse copies the arguments and calls
 * ParseOne until it reports that nothing more is to be read. ParseOne takes what it consumes from
 * the front of args_, so the remainder is what Args() returns.
 */
#include "app/flags.h"

#include <limits>

#include "util/strings.h"

namespace qbk {
namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* var) : var_(var) {}
  Status Set(std::string_view text) override {
    var_->assign(text);
    return Status::OK();
  }
  std::string String() const override { return *var_; }
  const char* TypeWord() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* var_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* var) : var_(var) {}
  Status Set(std::string_view text) override { return ParseInt64(text, var_); }
  std::string String() const override { return std::to_string(*var_); }
  const char* TypeWord() const override { return "int"; }

 private:
  int64_t* var_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* var) : var_(var) {}
  Status Set(std::string_view text) override { return ParseBool(text, var_); }
  std::string String() const override { return *var_ ? "true" : "false"; }
  const char* TypeWord() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* var_;
};

// Letters count on from 10 up to 35 for 'z', and other characters give 99, so the single test
// against the base in ParseInt64 refuses both foreign characters and digits too large for the
// base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Whether the underscores in `s` (sign already removed, base prefix kept)
// only ever stand between digits or after the base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes while "_1" fails. A plain leading 0 needs
  // no case of its own: it is a digit already, which lets "0_7" through.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Status ParseInt64(std::string_view text, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Status::Error(kParseError);
  int base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls through to the octal case,
    // where 'x' has the value 33 and is refused; a lone "0" matches no case and stays decimal.
    // Setting bit 0x20 folds 'X' into 'x'.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 2) {
      base = 8;
      digits = s.substr(1);
    }
  }
  if (digits.empty()) return Status::Error(kParseError);
  bool underscores = false;
  unsigned __int128 value = 0;
  // A negative number may reach 2^63, one more than a positive one, so that INT64_MIN can be read.
  // The 128-bit type has room for the step that passes the limit, at most 2^63 * 16 + 15.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Status::Error(kParseError);
    // After an overflow the digits are still checked but no longer added, so a bad character
    // further on gives the parse error instead of the range error.
    if (!overflow) {
      value = value * base + d;
      if (value > limit) overflow = true;
    }
  }
  if (underscores && !UnderscoresOk(s)) return Status::Error(kParseError);
  if (overflow) return Status::Error(kRangeError);
  // The magnitude 2^63 has no positive int64_t, so it is mapped to the minimum directly instead of
  // being negated. *out is written only from here on; a failed parse leaves it as it was.
  if (negative) {
    *out = value == limit ? std::numeric_limits<int64_t>::min()
                          : -static_cast<int64_t>(static_cast<uint64_t>(value));
  } else {
    *out = static_cast<int64_t>(static_cast<uint64_t>(value));
  }
  return Status::OK();
}

// The match is exact: "tRUE" and the empty text are errors, and *out then keeps its value.
Status ParseBool(std::string_view text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      *out = true;
      return Status::OK();
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      *out = false;
      return Status::OK();
    }
  }
  return Status::Error(kParseError);
}

// "A=b=c" stores "b=c" under "A", and "=x" stores "x" under the empty key. A key given again
// overwrites the earlier value.
Status VariablesValue::Set(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Errorf("Invalid value [%.*s], expected value of the form: KEY=VALUE",
                  static_cast<int>(text.size()), text.data());
  }
  (*table_)[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return Status::OK();
}

std::string VariablesValue::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : *table_) {
    if (!first) out.push_back(' ');
    first = false;
    out += key + "=" + value;
  }
  out.push_back(']');
  return out;
}

FlagSet::FlagSet(std::string name, FlagOutput output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::Define(const std::string& name, std::unique_ptr<FlagValue> value,
                     const std::string& usage) {
  // The default text is read now, before the value is moved away and before Parse can change it.
  // The variable must therefore hold its default already when Define is called.
  std::string def = value->String();
  formal_[name] = Flag{name, usage, std::move(value), std::move(def)};
}

void FlagSet::String(const std::string& name, std::string* var, const std::string& def,
                     const std::string& usage) {
  *var = def;
  Define(name, std::make_unique<StringValue>(var), usage);
}

void FlagSet::Int(const std::string& name, int64_t* var, int64_t def, const std::string& usage) {
  *var = def;
  Define(name, std::make_unique<IntValue>(var), usage);
}

void FlagSet::Bool(const std::string& name, bool* var, bool def, const std::string& usage) {
  *var = def;
  Define(name, std::make_unique<BoolValue>(var), usage);
}

// No default is stored here, unlike in the typed methods: what the value holds at this moment
// becomes the default in the listing.
void FlagSet::Var(const std::string& name, std::unique_ptr<FlagValue> value,
                  const std::string& usage) {
  Define(name, std::move(value), usage);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : formal_) {  // std::map: byte order of names
    // "  -T" is exactly four characters, the longest entry that keeps its help on the same line; a
    // type word or a second letter moves the help to the next one.
    std::string entry = "  -" + name;
    std::string type = flag.value->TypeWord();
    if (!type.empty()) entry += " " + type;
    // One-letter booleans keep their help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.usage;
    // Defaults that read as empty, "0" or "false" are left out; the test is on the text, whatever
    // the option's type.
    if (!flag.def.empty() && flag.def != "0" && flag.def != "false") {
      entry += " (default " + (flag.value->QuoteDefault() ? Quote(flag.def) : flag.def) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

Status FlagSet::Fail(std::string message) {
  output_(message + "\n");
  output_(Usage());
  return Status::Error(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  // This ends because ParseOne removes at least one argument whenever it sets more. Options stored
  // before an error keep their new values.
  for (;;) {
    bool more = false;
    Status s = ParseOne(&more);
    if (!s.ok()) return s;
    if (!more) return Status::OK();
  }
}

Status FlagSet::ParseOne(bool* more) {
  *more = false;
  if (args_.empty()) return Status::OK();
  // A copy, because the erasures below would invalidate a reference into args_.
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return Status::OK();
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return Status::OK();
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + arg);
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The search can start at 1 since a leading '=' was refused above. The value is cut out before
  // the name is shortened, so "e=" gives the name "e" and an empty value that still counts as
  // given.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help is answered only when the set defines no option of that name, so a defined "h" would
    // take precedence.
    if (name == "help" || name == "h") {
      output_(Usage());
      return Status::HelpRequested();
    }
    return Fail("flag provided but not defined: -" + name);
  }
  FlagValue* flag = it->second.value.get();
  if (flag->IsBool()) {
    Status s = flag->Set(has_value ? value : "true");
    if (!s.ok()) {
      return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + s.message());
    }
  } else {
    // The next argument is taken whatever it looks like: "-f -v" sets the file to "-v".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    Status s = flag->Set(value);
    if (!s.ok()) {
      return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + s.message());
    }
  }
  *more = true;
  return Status::OK();
}

}  // namespace qbk
