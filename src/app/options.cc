/*
 * Binds each command-line option name to a field of the caller's Options, along with its help text
 * and, for most, a default. No argument is parsed here: the returned set writes through pointers
 * into that struct once a caller parses with it. Long and short names with the same meaning are
 * separate registrations pointing at one field, so code reading Options need not know which
 * spelling was used.
 */
#include "app/options.h"

#include "engine/endpoint.h"

namespace qbk {

std::unique_ptr<FlagSet> initializeFlagSet(Options* o, FlagOutput output) {
  auto set = std::make_unique<FlagSet>("quillbeck", std::move(output));
  set->String("H", &o->host, kDefaultEngineUrl, "Set the URL of the Docker instance");
  // Same field and same default as -H. Change the default in both lines together, or the two names
  // would disagree about the unset value.
  set->String("host", &o->host, kDefaultEngineUrl, "Long form for -H");
  set->String("f", &o->file, "qbkfile.lua", "Set the control file");
  set->String("cache", &o->cache, "",
              "Share cached steps through the given registry repository. Also settable via "
              "environment variable $QUILLBECK_CACHE");
  set->String("e", &o->script, "",
              "Evaluate the given script directly, not evaluating the control file");
  set->Int("v", &o->verbosity, 1, "Set verbosity, 3 logs everything, 2 shows standard output");
  set->String("w", &o->work_dir, ".",
              "Set working dir, being the base for all operations. Also settable via environment "
              "variable $QUILLBECK_WORKDIR");
  // Both this value and the one for -s get the same map, so the two spellings can be mixed: --set
  // A=1 -s B=2 is gathered in one place.
  set->Var("set", std::make_unique<VariablesValue>(&o->variables),
           "Used as KEY=VALUE, makes VAR[KEY] available with value VALUE in Lua script");
  set->Var("s", std::make_unique<VariablesValue>(&o->variables), "Shorthand for --set");
  set->Bool("tasks", &o->tasks, false, "Show available tasks and then exit");
  set->Bool("dry-run", &o->dry_run, false,
            "Show what the named tasks would do, step by step, and exit without doing it");
  set->String("events", &o->events, "", "Append the run's events to the given file, as JSON Lines");
  set->String("junit", &o->junit, "",
              "Write a JUnit report of the steps that ran to the given file");
  set->Bool("no-cache", &o->no_cache, false,
            "Run every cached step, reading nothing from the cache, and record the results");
  set->Bool("explain-cache", &o->explain_cache, false,
            "Show every input of each cached step's key, a line each, to compare two keys");
  // The 0 is not turned into a processor count here; whoever reads jobs has to handle it.
  set->Int("jobs", &o->jobs, 0,
           "Run at most this many steps of parallel groups at once; 0 is the number of "
           "processors");
  set->Int("j", &o->jobs, 0, "Shorthand for --jobs");
  set->Bool("keep-going", &o->keep_going, false,
            "Let the other tasks of a parallel group run to their end when one fails");
  set->Bool("k", &o->keep_going, false, "Shorthand for --keep-going");
  set->Bool("n", &o->dry_run, false, "Shorthand for --dry-run");
  set->Bool("T", &o->tasks, false, "Shorthand for --tasks");
  set->String("wrap", &o->wrap, "", "Execute encoded wrap task");
  set->Bool("version", &o->version, false, "Show version and the exit");
  return set;
}

}  // namespace qbk
