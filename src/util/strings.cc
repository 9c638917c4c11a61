/*
 * Formats, escapes, repairs and compares short texts. DecodeUtf8 is the common core of Quote,
 * ForLog and ValidUtf8, which step through a text by the length it returns and take 0 as an
 * invalid byte. Quote and ForLog also share IsPrintable, so they agree on which characters cannot
 * be shown. Closest ranks its candidates by EditDistance.
 */
#include "util/strings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace qbk {

std::string VStringPrintf(const char* format, va_list args) {
  char small[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass takes a copy and leaves `args` for a
  // second.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminating null: 255 characters still fit the buffer, 256 need the second
  // pass.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string out(n, '\0');
  // The extra byte is the string's own terminator, which vsnprintf overwrites with a null.
  vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VStringPrintf(format, args);
  va_end(args);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at text[i]. Returns its length and stores the
// code point, or returns 0 when the bytes are not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
  unsigned char c = text[i];
  size_t len;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused before any byte past the end is read.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = text[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    v = (v << 6) | (cc & 0x3F);
  }
  // The smallest code point for each length, indexed by that length, rules out overlong forms: C0
  // AF decodes to 0x2F, below the 0x80 that two bytes require.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Whether a code point outside ASCII is shown as it is. Control, format,
// separator and private-use characters, non-characters and U+FFFD-like
// specials are escaped.
bool IsPrintable(char32_t cp) {
  // ASCII would fail here too, so callers ask only about sequences of two or more bytes.
  if (cp < 0xA0) return false;                       // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;        // no-break space, soft hyphen
  if (cp == 0x1680 || cp == 0x180E) return false;    // Ogham space, Mongolian separator
  if (cp >= 0x2000 && cp <= 0x200F) return false;    // spaces, zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;    // separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;    // math space, invisible operators
  if (cp == 0x3000 || cp == 0xFEFF) return false;    // ideographic space, BOM
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;    // interlinear annotations
  // The mask looks at the low 16 bits, so it catches the last two code points of every plane, such
  // as U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;    // non-characters
  if (cp >= 0xF0000) return false;                   // private use planes
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags, variation selectors
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) {
      // Only one byte is consumed, and decoding resumes at the next: ED A0 80 comes out as three
      // escapes.
      out += StringPrintf("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (len == 1) {
      char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += StringPrintf("\\x%02x", static_cast<unsigned>(cp));
          } else {
            out.push_back(c);
          }
      }
    } else if (IsPrintable(cp)) {
      out.append(text.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out += StringPrintf("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out += StringPrintf("\\U%08x", static_cast<unsigned>(cp));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string ForLog(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    // `cp` is set only when decoding succeeds, so the test for 0 has to come first. Quotes and
    // backslashes alone do not cause quoting.
    if (len == 0 || (len == 1 && (cp < 0x20 || cp == 0x7F)) || (len > 1 && !IsPrintable(cp))) {
      return Quote(text);
    }
    i += len;
  }
  return std::string(text);
}

std::string_view ValidUtf8(std::string_view text, std::string* scratch) {
  size_t i = 0;
  char32_t cp;
  // Most lines are ASCII or valid: only those that are not are copied.
  while (i < text.size()) {
    size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : DecodeUtf8(text, i, &cp);
    if (len == 0) break;
    i += len;
  }
  if (i == text.size()) return text;
  // `text` must not view *scratch, since the loop below goes on reading it while *scratch changes.
  scratch->assign(text.substr(0, i));
  while (i < text.size()) {
    size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : DecodeUtf8(text, i, &cp);
    if (len == 0) {
      // One invalid byte becomes three, so the copy can be longer than `text`.
      scratch->append("\xEF\xBF\xBD");
      ++i;
    } else {
      scratch->append(text.substr(i, len));
      i += len;
    }
  }
  return *scratch;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char may hold.
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Three rows of the optimal string alignment table.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  // Row 0: building the first j characters of `b` from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      // In order: drop a character of `a`, insert one of `b`, or match or substitute.
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        // Swapped neighbours cost one edit on top of the result two rows and two columns back:
        // "ab" to "ba" gives 0 + 1, not 2.
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: `before` takes the previous one, `prev` the one just filled, and `row` the
    // oldest, which the next round overwrites.
    std::swap(before, prev);
    std::swap(prev, row);
  }
  // After the rotation the last row is in `prev`. For an empty `a` that is still row 0, giving
  // b.size().
  return prev[b.size()];
}

std::string Closest(std::string_view word, const std::vector<std::string>& candidates) {
  // A word of one or two characters is close only to itself in other case.
  const size_t allowed = word.size() <= 2 ? 0 : word.size() <= 5 ? 1 : 2;
  std::string best;
  // Starting one above the allowance shuts out anything farther away; the strict comparison below
  // lets the first of equally close candidates win.
  size_t best_distance = allowed + 1;
  for (const std::string& c : candidates) {
    size_t d = EditDistance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ErrnoText(int err) {
  char buf[256];
  // Relies on the GNU strerror_r, which returns a pointer to the text and may leave `buf` unused.
  std::string text = strerror_r(err, buf, sizeof(buf));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qbk
