/*
 * Holds a step as an ordered list of typed fields, and turns that list into bytes and back. The
 * typed adders all end in Add, while the container records are walked by their field tables, with
 * an AddValue overload chosen for each member's type. Canonical writes the header, the kind and
 * one CanonicalField line per field, and Parse undoes this with a Reader that stays failed after
 * its first mismatch. Fields are neither sorted nor merged, so callers must add them in the same
 * order to get the same bytes.
 */
#include "context/step_description.h"

#include <algorithm>
#include <charconv>
#include <variant>

namespace qbk {
namespace {

// Canonical writes this and Parse demands it exactly, so changing it changes the bytes of every
// description and makes earlier ones unreadable.
constexpr std::string_view kHeader = "quillbeck step 1\n";

// Writes the length in bytes, a colon, then the raw text: "b c" becomes "3:b c" and "" becomes
// "0:". Nothing is escaped, because the reader counts bytes instead of looking for an end mark.
void PutText(std::string* out, std::string_view text) {
  *out += std::to_string(text.size());
  out->push_back(':');
  out->append(text);
}

// Each letter must be the one Parse switches on, and must differ from the others: the letter alone
// keeps the number 0 ("n0") apart from the flag false ("f0").
char TypeLetter(StepDescription::Type type) {
  switch (type) {
    case StepDescription::Type::kText:
      return 't';
    case StepDescription::Type::kNumber:
      return 'n';
    case StepDescription::Type::kFlag:
      return 'f';
    case StepDescription::Type::kTexts:
      return 'l';
    case StepDescription::Type::kNone:
      break;
  }
  return 'z';
}

// A reader of the canonical form; every Take fails once anything is off.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return in_.empty(); }
  bool Literal(std::string_view text) {
    // Near the end of the input substr gives a shorter piece, which compares unequal, so nothing
    // is read past the end.
    if (!ok_ || in_.substr(0, text.size()) != text) return ok_ = false;
    in_.remove_prefix(text.size());
    return true;
  }
  bool Number(int64_t* out) {
    if (!ok_) return false;
    // Stops at the first byte that is no digit: "3:run" gives 3 and leaves ":run". A leading minus
    // is accepted; a value too large for int64_t sets `ec` and fails.
    auto [end, ec] = std::from_chars(in_.data(), in_.data() + in_.size(), *out);
    if (ec != std::errc() || end == in_.data()) return ok_ = false;
    in_.remove_prefix(static_cast<size_t>(end - in_.data()));
    return true;
  }
  bool Text(std::string* out) {
    int64_t len = 0;
    // The sign is checked before the cast to unsigned, and the length against what is left after
    // the colon: "5:ab" fails, since only 2 bytes remain.
    if (!Number(&len) || len < 0 || !Literal(":") || static_cast<uint64_t>(len) > in_.size()) {
      return ok_ = false;
    }
    out->assign(in_.substr(0, static_cast<size_t>(len)));
    in_.remove_prefix(static_cast<size_t>(len));
    return true;
  }
  bool Word(std::string* out) {
    size_t end = in_.find(' ');
    if (!ok_ || end == std::string_view::npos || end == 0) return ok_ = false;
    out->assign(in_.substr(0, end));
    in_.remove_prefix(end + 1);
    return true;
  }
  char Letter() {
    // The 0 returned on failure matches no type letter and no flag digit, so Parse rejects it in
    // either place.
    if (!ok_ || in_.empty()) {
      ok_ = false;
      return 0;
    }
    char c = in_[0];
    in_.remove_prefix(1);
    return c;
  }

 private:
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace

StepDescription StepDescription::Without(std::span<const char* const> names) const {
  StepDescription out(kind_);
  for (const Field& f : fields_) {
    // Comparing with a string_view compares the characters, not the pointers. Every field with a
    // listed name goes, and the rest keep their order.
    if (std::find(names.begin(), names.end(), std::string_view(f.name)) == names.end()) {
      out.fields_.push_back(f);
    }
  }
  return out;
}

// With a repeated name the first field wins. The pointer leads into `fields_`, so adding another
// field may invalidate it.
const StepDescription::Field* StepDescription::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Repeated names are not merged. A name must hold no space, since Parse ends the name at the first
// one.
StepDescription& StepDescription::Add(std::string name, Type type, Field field) {
  field.name = std::move(name);
  field.type = type;
  fields_.push_back(std::move(field));
  return *this;
}

StepDescription& StepDescription::Text(std::string name, std::string value) {
  Field f;
  f.text = std::move(value);
  return Add(std::move(name), Type::kText, std::move(f));
}

StepDescription& StepDescription::Number(std::string name, int64_t value) {
  Field f;
  f.number = value;
  return Add(std::move(name), Type::kNumber, std::move(f));
}

StepDescription& StepDescription::Flag(std::string name, bool value) {
  Field f;
  f.flag = value;
  return Add(std::move(name), Type::kFlag, std::move(f));
}

StepDescription& StepDescription::Texts(std::string name, std::vector<std::string> values) {
  Field f;
  f.texts = std::move(values);
  return Add(std::move(name), Type::kTexts, std::move(f));
}

StepDescription& StepDescription::None(std::string name) {
  return Add(std::move(name), Type::kNone, Field());
}

namespace {

// Adds the field `name` of the value `v`, whatever its type in a record.
void AddValue(StepDescription* d, const std::string& name, const std::string& v) {
  d->Text(name, v);
}
void AddValue(StepDescription* d, const std::string& name, int64_t v) { d->Number(name, v); }
void AddValue(StepDescription* d, const std::string& name, bool v) { d->Flag(name, v); }
void AddValue(StepDescription* d, const std::string& name, const StringList& v) {
  d->Texts(name, v);
}
void AddValue(StepDescription* d, const std::string& name, const std::set<std::string>& v) {
  // A set iterates in sorted order, so the order of insertion does not reach the bytes.
  d->Texts(name, StringList(v.begin(), v.end()));
}
void AddValue(StepDescription* d, const std::string& name,
              const std::map<std::string, std::string>& v) {
  // Each entry as KEY=VALUE, length-prefixed so that no "=" misleads.
  StringList entries;
  // Key "A" with value "b=c" gives "1:A3:b=c", while key "A=b" with value "c" gives "3:A=b1:c";
  // joined by "=" the two would be the same.
  for (const auto& [key, value] : v) {
    std::string entry;
    PutText(&entry, key);
    PutText(&entry, value);
    entries.push_back(std::move(entry));
  }
  d->Texts(name, std::move(entries));
}
void AddValue(StepDescription* d, const std::string& name, const std::optional<StringList>& v) {
  // An absent list is written as "z" and an empty one as "l0", so the two stay distinct.
  if (v) {
    d->Texts(name, *v);
  } else {
    d->None(name);
  }
}

template <typename R>
void AddRecord(StepDescription* d, const std::string& prefix, const std::vector<Field<R>>& fields,
               const R& record) {
  for (const Field<R>& f : fields) {
    // `member` is a pointer to a member, and the type it yields picks the AddValue overload at
    // compile time.
    std::visit([&](auto member) { AddValue(d, prefix + "." + f.name, record.*member); }, f.member);
  }
}

}  // namespace

StepDescription& StepDescription::AddConfig(const std::string& prefix, const Config& config) {
  AddRecord(this, prefix, ConfigFields(), config);
  return *this;
}

StepDescription& StepDescription::AddHostConfig(const std::string& prefix, const HostConfig& host) {
  // The qualified name is needed: inside this class plain Field means the nested struct.
  for (const qbk::Field<HostConfig>& f : HostConfigFields()) {
    std::visit([&](auto member) { AddValue(this, prefix + "." + f.name, host.*member); }, f.member);
    // Mounts has no AddValue overload, so it is added by hand, tied to the "Binds" entry of the
    // table to keep its place fixed.
    if (std::string_view(f.name) == "Binds") {
      StringList mounts;
      for (const Mount& m : host.Mounts) {
        std::string entry;
        PutText(&entry, m.Type);
        PutText(&entry, m.Source);
        PutText(&entry, m.Target);
        mounts.push_back(std::move(entry));
      }
      Texts(prefix + ".Mounts", std::move(mounts));
    }
  }
  return *this;
}

std::string StepDescription::CanonicalField(const Field& f) {
  std::string out = f.name;
  out.push_back(' ');
  out.push_back(TypeLetter(f.type));
  switch (f.type) {
    case Type::kText:
      PutText(&out, f.text);
      break;
    case Type::kNumber:
      out += std::to_string(f.number);
      break;
    case Type::kFlag:
      out.push_back(f.flag ? '1' : '0');
      break;
    case Type::kTexts:
      // The count comes first, so the reader knows where the list ends: {"b", "c"} gives "l2 1:b
      // 1:c", and {"b c"} gives "l1 3:b c".
      out += std::to_string(f.texts.size());
      for (const std::string& t : f.texts) {
        out.push_back(' ');
        PutText(&out, t);
      }
      break;
    case Type::kNone:
      break;
  }
  return out;
}

std::string StepDescription::Canonical() const {
  std::string out(kHeader);
  PutText(&out, kind_);
  out.push_back('\n');
  for (const Field& f : fields_) {
    out += CanonicalField(f);
    out.push_back('\n');
  }
  return out;
}

Status StepDescription::Parse(std::string_view canonical, StepDescription* out) {
  Reader r(canonical);
  // Filled apart from `*out`, which is assigned only once the whole input has been read; a failure
  // leaves the caller's object as it was.
  StepDescription d;
  if (!r.Literal(kHeader) || !r.Text(&d.kind_) || !r.Literal("\n")) {
    return Status::Error("not a step description: no header and kind");
  }
  while (!r.done()) {
    Field f;
    if (!r.Word(&f.name)) return Status::Error("not a step description: a field without a name");
    switch (r.Letter()) {
      case 't':
        f.type = Type::kText;
        // The result can be ignored here and for numbers: the reader remembers a failure, and the
        // check after the switch catches it.
        r.Text(&f.text);
        break;
      case 'n':
        f.type = Type::kNumber;
        r.Number(&f.number);
        break;
      case 'f': {
        f.type = Type::kFlag;
        char c = r.Letter();
        f.flag = c == '1';
        if (c != '0' && c != '1') return Status::Error("not a step description: a bad flag");
        break;
      }
      case 'l': {
        f.type = Type::kTexts;
        int64_t count = 0;
        // Each item takes at least three bytes (" 0:"), so a count above the input's size cannot
        // be true and is refused before the loop.
        if (!r.Number(&count) || count < 0 || static_cast<uint64_t>(count) > canonical.size()) {
          return Status::Error("not a step description: a bad list");
        }
        for (int64_t i = 0; i < count && r.ok(); ++i) {
          std::string t;
          if (r.Literal(" ") && r.Text(&t)) f.texts.push_back(std::move(t));
        }
        break;
      }
      case 'z':
        break;
      default:
        return Status::Error("not a step description: an unknown type of field " + f.name);
    }
    // A text may itself hold line feeds, so the one that ends a field is looked for only after its
    // value has been consumed.
    if (!r.Literal("\n") || !r.ok()) {
      return Status::Error("not a step description: field " + f.name + " is cut");
    }
    d.fields_.push_back(std::move(f));
  }
  *out = std::move(d);
  return Status::OK();
}

}  // namespace qbk
