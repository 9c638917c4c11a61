// The options of the command line and the option set that fills them.
#ifndef QUILLBECK_APP_OPTIONS_H_
#define QUILLBECK_APP_OPTIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/flags.h"

namespace qbk {

// The option variables of one run. Several option names share a variable.
struct Options {
  std::string host;
  std::string file;
  std::string script;
  int64_t verbosity = 1;
  std::string work_dir;
  std::map<std::string, std::string> variables;
  bool tasks = false;
  bool dry_run = false;
  std::string events;
  std::string junit;
  bool no_cache = false;
  bool explain_cache = false;
  int64_t jobs = 0;  // 0: the number of processors
  bool keep_going = false;
  std::string cache;
  std::string wrap;
  bool version = false;
};

// Builds the option set named "quillbeck", writing into `o`, which must
// outlive it. The parser's messages and help listing go to `output`.
std::unique_ptr<FlagSet> initializeFlagSet(Options* o, FlagOutput output);

}  // namespace qbk

#endif  // QUILLBECK_APP_OPTIONS_H_
