#!/usr/bin/env bash
# Checks the manual page as man(1) renders it (groff, as on the users'
# machines, where mandoc's checker reads the source): no warning, every
# quotation closed where it opened, and the texts below as a reader sees
# them. Each paragraph is rendered on one line, so that a phrase is found
# whatever the line breaks.
#   tests/manual_test.sh MANUAL
set -euo pipefail
manual=$1
export LC_ALL=C.UTF-8
fail=0
bad() {
  echo "manual_test: $*" >&2
  fail=1
}

warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || bad "man warns: $warnings"
text=$(MANWIDTH=2000 man -l "$manual" 2>/dev/null | col -b | tr -s ' \t' '  ')
[ -n "$text" ] || { echo "manual_test: man rendered nothing" >&2; exit 1; }

# Phrases a reader must find, each as rendered.
required=(
  "(default ., or QUILLBECK_WORKDIR when it is set)"
  "The working directory when -w is not given (or is .)."
  "outcome (‘ok’, ‘cached’, ‘failed’"
  "The warning about a kept container names the run's label, such as ‘quillbeck.run=5e0c9d1a7b’."
  "docker ps -a --filter label=quillbeck.run=5e0c9d1a7b"
  "docker rm \$(docker ps -aq --filter label=quillbeck.run=5e0c9d1a7b)"
  "docker rm \$(docker ps -aq --filter label=quillbeck.tool)"
)
for phrase in "${required[@]}"; do
  grep -qF -- "$phrase" <<<"$text" || bad "the rendered page lacks [$phrase]"
done

# What a rendering fault or an unsafe advice looks like.
forbidden=(
  "~."      # a path macro given a lone dot, which renders as the home directory
  "’’"      # quotations nested into each other
  "‘‘"
  "name=^step-" # removing kept containers by a name pattern other jobs' match
)
for phrase in "${forbidden[@]}"; do
  if grep -nF -- "$phrase" <<<"$text" >&2; then
    bad "the rendered page holds [$phrase] (the line above)"
  fi
done

# Every single quotation mark closes before the next opens, on its line.
# shellcheck disable=SC1112  # the marks groff renders are what is looked for
unbalanced=$(sed -E ':a; s/‘[^‘’]*’//; ta' <<<"$text" | grep -nE '‘|’' || true)
[ -z "$unbalanced" ] || bad "quotation marks that do not pair up: $unbalanced"

if ((fail)); then exit 1; fi
echo "manual_test: $manual renders as it should"
