# bash completion for quillbeck(1)                          -*- shell-script -*-
#
# Completes the options (each once, with two dashes, or with one after a
# single dash), files after -f, --events and --junit, directories after -w, the levels after -v,
# and task names, which it asks the tool itself for (quillbeck -T, with the
# -f, -w, -H and -e already on the line). Task names are offered as they
# are, never expanded by the shell. Without a reachable engine no task
# names are offered; the question is given up after 0.9 seconds.

# The task names of the control file the words on the line name. Prints
# nothing when the tool cannot answer in time.
_quillbeck_tasks() {
  local tool=$1
  shift
  timeout 0.9 "$tool" "$@" -v=-2 -T 2>/dev/null
}

_quillbeck() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local tool=${COMP_WORDS[0]}
  local value_opts=(H host f e v w set s j jobs wrap events junit cache)
  local bool_opts=(T tasks n dry-run k keep-going no-cache explain-cache version help)
  COMPREPLY=()

  # The words before the current one: options until the first task or
  # "--", then tasks only. The options that choose the control file and the
  # engine are kept for asking the tool.
  local i=1 word name tasks_only=0
  local ask=()
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    if ((tasks_only)); then
      :
    elif [[ $word == -- ]]; then
      tasks_only=1
    elif [[ $word == -?* ]]; then
      name=${word#-}
      name=${name#-}
      if [[ $name == *=* ]]; then
        case ${name%%=*} in f | w | H | host | e) ask+=("$word") ;; esac
      elif [[ " ${value_opts[*]} " == *" $name "* ]]; then
        case $name in f | w | H | host | e) ask+=("$word" "${COMP_WORDS[i + 1]}") ;; esac
        ((i++))
      fi
    else
      tasks_only=1
    fi
    ((i++))
  done

  if ((!tasks_only)); then
    case $prev in
      -f | --f | -events | --events | -junit | --junit)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
      -w | --w)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      -v | --v)
        mapfile -t COMPREPLY < <(compgen -W "-2 -1 0 1 2 3" -- "$cur")
        return
        ;;
      -H | --H | -host | --host | -e | --e | -s | --s | -set | --set | -j | --j | -jobs | --jobs | -wrap | --wrap | -cache | --cache)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
      # Each option once: the long name of a pair, never the internal wrap.
      local dashes=-- o
      [[ $cur == -[!-]* ]] && dashes=-
      for o in cache dry-run events explain-cache host f e jobs junit keep-going no-cache v w set tasks version help; do
        [[ $dashes$o == "$cur"* ]] && COMPREPLY+=("$dashes$o")
      done
      return
    fi
  fi
  # Task names are data: compared as text and quoted for the line, so a
  # name such as $(cmd) or a-$HOME is offered literally, never run.
  local task
  while IFS= read -r task; do
    [[ -n $task && $task == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$task")")
  done < <(_quillbeck_tasks "$tool" "${ask[@]}")
}

complete -F _quillbeck quillbeck
