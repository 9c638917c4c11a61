/*
 * Collects what a run reports about its tasks, steps and parallel groups and turns it into JUnit
 * XML. A task whose chain has length one opens a suite, and each counted step that ends is added
 * to the latest suite. A stopped step is stored without a message; GroupEnded fills it in later,
 * using the branch names recorded by GroupStarted. Xml only reads this state, so it can be called
 * while a suite is still open.
 */
#include "app/junit_report.h"

#include "util/strings.h"

namespace qbk {
namespace {

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+2401, the picture of control character 1, becomes E2 90 81: the top 4 bits go into the
    // first byte and 6 bits into each of the other two.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the valid UTF-8 sequence at the start of `s` (ValidUtf8 made it
// so); sets *len to its length.
uint32_t DecodeUtf8(std::string_view s, size_t* len) {
  // The detour through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed, which would set the high bits of the result.
  const auto b = [&s](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  const uint32_t c = b(0);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // The ranges of the first byte are tested in rising order and nothing checks for stray or
  // missing bytes, so the input must be valid. E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC.
  if (c < 0xE0) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    *len = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  *len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Why a step was stopped, when its group did not say which task failed.
constexpr char kStoppedMessage[] = "stopped: another task of its parallel group failed";

// A negative time is written as zero; 1500000000 gives "1.500".
std::string Seconds(int64_t nanos) {
  return StringPrintf("%.3f", static_cast<double>(nanos < 0 ? 0 : nanos) / 1e9);
}

}  // namespace

std::string XmlEscaped(std::string_view text, bool attribute) {
  // Declared outside the loop because the view returned by ValidUtf8 may refer to it.
  std::string scratch;
  std::string_view valid = ValidUtf8(text, &scratch);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t len = 1;
    const uint32_t cp = DecodeUtf8(valid.substr(i), &len);
    const std::string_view raw = valid.substr(i, len);
    // The position moves on before the switch, because its cases continue the loop directly.
    i += len;
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += attribute ? "&quot;" : "\"";
        continue;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        continue;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        continue;
      case '\r':
        // Written as a reference in text too, since an XML parser turns a bare carriage return
        // into a line feed.
        out += "&#13;";
        continue;
      default:
        break;
    }
    // Tab, line feed and carriage return were handled above. Of the rest, 0x1B for example becomes
    // U+241B.
    if (cp < 0x20) {
      AppendUtf8(&out, 0x2400 + cp);
    } else if (cp == 0x7F) {
      AppendUtf8(&out, 0x2421);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
      AppendUtf8(&out, 0xFFFD);
    } else {
      out.append(raw);
    }
  }
  return out;
}

void JUnitReport::TaskStarted(const std::vector<std::string>& chain) {
  // Nested tasks open no suite, so their steps land in that of the task at the head of the chain.
  // The time -1 marks the suite as running until TaskEnded sets it.
  if (chain.size() == 1) suites_.push_back(Suite{chain.front(), -1, {}});
}

void JUnitReport::TaskEnded(const std::vector<std::string>& chain, const Status&, int64_t nanos) {
  if (chain.size() == 1 && !suites_.empty()) suites_.back().nanos = nanos;
}

void JUnitReport::StepEnded(const Step& step, const std::vector<std::string>& chain,
                            const StepEnd& end) {
  if (suites_.empty() || !CountsAsStep(step, end)) return;
  Case c;
  c.name = step.Name.empty() ? step.StartText() : step.Name;
  c.classname = ChainText(chain);
  c.nanos = end.nanos;
  c.outcome = OutcomeOf(end);
  c.cache = end.report.cache;
  c.digest = end.report.digest;
  // Kept so that GroupEnded can find the steps of the branches it stopped.
  c.branch = end.branch;
  if (end.stopped) {
    // Its message comes when its group ends, which tells what failed.
  } else if (!end.status.ok()) {
    c.message = end.status.message();
    for (const std::string& line : end.report.last_lines) c.text += line + "\n";
    c.text += FailedStepText(step) + " in task [" + c.classname + "]\n";
  }
  suites_.back().cases.push_back(std::move(c));
}

void JUnitReport::GroupStarted(const Step& step, const std::vector<std::string>&,
                               const std::vector<std::string>& branches) {
  // Branches and tasks are paired by position; the loop stops at the shorter list.
  const std::vector<std::string> ids = step.TasksRun();
  for (size_t i = 0; i < branches.size() && i < ids.size(); ++i) {
    branch_tasks_[branches[i]] = ids[i];
  }
}

void JUnitReport::GroupEnded(const Step&, const std::vector<std::string>&, const GroupEnd& end) {
  // A group whose branches were stopped from outside (by a failure in a
  // sibling of the branch it runs in) leaves the reason to that group.
  if (suites_.empty() || end.stopped.empty() || end.failed.empty()) return;
  std::string failed;
  for (const std::string& branch : end.failed) {
    auto it = branch_tasks_.find(branch);
    // A branch with no recorded task is named by its own identifier. Failures of "gcc" and "clang"
    // read "stopped: the tasks [gcc] [clang] of its parallel group failed".
    failed += " [" + (it != branch_tasks_.end() ? it->second : branch) + "]";
  }
  const std::string message = std::string("stopped: the task") +
                              (end.failed.size() == 1 ? "" : "s") + failed +
                              " of its parallel group failed";
  // The steps of the branches it stopped, those of groups inside them too,
  // unless an inner group already told why.
  for (Case& c : suites_.back().cases) {
    if (c.outcome != "stopped" || !c.message.empty()) continue;
    for (const std::string& branch : end.stopped) {
      // The slash in the prefix test matters: without it, branch "x/x1" would also claim the steps
      // of "x/x10".
      if (c.branch == branch || c.branch.rfind(branch + "/", 0) == 0) {
        c.message = message;
        break;
      }
    }
  }
}

std::string JUnitReport::Xml(int64_t nanos) const {
  int tests = 0;
  int failures = 0;
  // The suites are built first because the root element, which precedes them, carries their
  // totals.
  std::string body;
  for (const Suite& suite : suites_) {
    int suite_failures = 0;
    int suite_skipped = 0;
    std::string cases;
    for (const Case& c : suite.cases) {
      cases += "    <testcase name=\"" + XmlEscaped(c.name, true) + "\" classname=\"" +
               XmlEscaped(c.classname, true) + "\" time=\"" + Seconds(c.nanos) + "\"";
      // A plain success has nothing to put inside and is closed at once; a cached or pushed one
      // needs its properties.
      if (c.outcome == "ok" && c.cache.empty() && c.digest.empty()) {
        cases += "/>\n";
        continue;
      }
      cases += ">\n";
      if (!c.cache.empty() || !c.digest.empty()) {
        cases += "      <properties>\n";
        for (const auto& [name, value] : {std::pair{"cached", &c.cache}, {"digest", &c.digest}}) {
          if (value->empty()) continue;
          cases += std::string("        <property name=\"") + name + "\" value=\"" +
                   XmlEscaped(*value, true) + "\"/>\n";
        }
        cases += "      </properties>\n";
      }
      // These three outcomes count as failures, with the outcome as the type. Stopped steps count
      // as skipped instead, so one failing branch does not raise the count for its siblings.
      if (c.outcome == "failed" || c.outcome == "timeout" || c.outcome == "interrupted") {
        ++suite_failures;
        cases += "      <failure message=\"" + XmlEscaped(c.message, true) + "\" type=\"" +
                 c.outcome + "\">" + XmlEscaped(c.text, false) + "</failure>\n";
      } else if (c.outcome == "stopped") {
        ++suite_skipped;
        // The general wording is used when no group supplied a reason, as when the run ended
        // before GroupEnded was called.
        cases += "      <skipped message=\"" +
                 XmlEscaped(c.message.empty() ? kStoppedMessage : c.message, true) + "\"/>\n";
      }
      cases += "    </testcase>\n";
    }
    // A suite still running when the run ended (interrupted) ends with it.
    int64_t suite_nanos = suite.nanos >= 0 ? suite.nanos : nanos;
    body += "  <testsuite name=\"" + XmlEscaped(suite.name, true) + "\" tests=\"" +
            std::to_string(suite.cases.size()) + "\" failures=\"" + std::to_string(suite_failures) +
            "\" errors=\"0\" skipped=\"" + std::to_string(suite_skipped) + "\" time=\"" +
            Seconds(suite_nanos) + "\">\n" + cases + "  </testsuite>\n";
    tests += static_cast<int>(suite.cases.size());
    failures += suite_failures;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"quillbeck\" tests=\"" +
         std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" time=\"" +
         Seconds(nanos) + "\">\n" + body + "</testsuites>\n";
}

}  // namespace qbk
