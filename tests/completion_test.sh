#!/usr/bin/env bash
# The bash completion with a real bash: sources the script, sets COMP_WORDS
# and COMP_CWORD as bash does, calls the completion function and checks
# COMPREPLY. Task names come from the built tool against the engine the
# environment names; without an engine the test fails under CI and is
# skipped (status 77) elsewhere.
#   tests/completion_test.sh BINARY COMPLETION_SCRIPT
set -uo pipefail
export LC_ALL=C
binary=$1
# shellcheck source=/dev/null
. "$2"

dir=$(mktemp -d)
trap 'kill "${listener:-}" 2>/dev/null; rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p sub/deeper other
for t in build test bundle; do echo "qbk.task('$t').hook(function() end)"; done >qbkfile.lua
echo "qbk.task('x').hook(function() end)" >sub/tasks.lua
touch quiet.lua

failures=0
# check NAME EXPECTED WORD... : completes the last WORD and compares the
# sorted COMPREPLY, one entry a line, with EXPECTED.
check() {
  local name=$1 expected=$2
  shift 2
  COMP_WORDS=("$binary" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quillbeck
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | sed '/^$/d')
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected [$expected], got [$got]"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "options with two dashes" "--tasks" --ta
check "options with one dash" "$(printf -- '-v\n-version')" -v
check "every option once, never the internal one" "$(printf -- '%s\n' --cache --dry-run --e \
  --events --explain-cache --f --help --host --jobs --junit --keep-going --no-cache --set --tasks \
  --v --version --w | sort)" --
check "a dash alone offers every option once, with two" "$(printf -- '%s\n' --cache --dry-run \
  --e --events --explain-cache --f --help --host --jobs --junit --keep-going --no-cache --set \
  --tasks --v --version --w | sort)" -
check "nothing for a number of jobs" "" --jobs ""
check "files after --junit" "$(printf 'qbkfile.lua\nquiet.lua')" --junit q
check "files after -f" "$(printf 'qbkfile.lua\nquiet.lua')" -f q
check "files after --f, in folders" "sub/deeper" --f sub/d
check "folders after -w" "sub/deeper" -w sub/
check "only folders after -w" "$(printf 'other\nsub')" -w ""
check "levels after -v" "$(printf -- '-1\n-2\n0\n1\n2\n3')" -v ""
check "nothing for a script" "" -e ""
check "no task names without an engine" "" -H unix:///nonexistent/sock b
# An engine that takes the connection and never answers (perl is part of
# every Debian system).
exec {ports}< <(exec perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0) or die;
  $| = 1; print $s->sockport, "\n"; close STDOUT;
  my $c = $s->accept; sleep 20;' 2>/dev/null)
listener=$!
read -r port <&"$ports"
start=$(date +%s%N)
check "no task names from an engine that never answers" "" -H "tcp://127.0.0.1:$port" b
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
kill "$listener" 2>/dev/null
echo "     (gave up after $elapsed_ms ms)"

# Task names need the engine.
if ! "$binary" -e "" >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL no engine answers: task names cannot be completed"
    exit 1
  fi
  echo "skipped: no engine answers, task names not checked"
  exit $((failures ? 1 : 77))
fi
check "task names" "$(printf 'build\nbundle')" b
check "task names after a task" "test" build t
check "task names after -j N" "test" -j 4 t
check "task names of the -f on the line" "x" -v 2 -f sub/tasks.lua ""
check "task names of the -f= on the line" "x" --f=sub/tasks.lua ""
check "task names of a script" "s1" -e "qbk.task('s1').hook(function() end)" s
check "after a task an option is a task" "" build --ta
# Task names are offered as they are, quoted for the line, never run.
cat >odd.lua <<'EOF'
qbk.task('$(touch pwned)').hook(function() end)
qbk.task('deploy-$HOME').hook(function() end)
qbk.task('deploy-`touch pwned2`').hook(function() end)
EOF
check "task names are never expanded" "$(printf '%s\n' 'deploy-\$HOME' 'deploy-\`touch\ pwned2\`' | sort)" \
  -f odd.lua d
check "a task name that looks like a command" '\$\(touch\ pwned\)' -f odd.lua '$'
if [ -e pwned ] || [ -e pwned2 ]; then
  echo "FAIL a task name was run by the completion"
  failures=$((failures + 1))
fi
check "after -- only tasks" "test" -- t

exit $((failures ? 1 : 0))
