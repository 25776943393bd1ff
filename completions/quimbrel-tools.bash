# bash completion of the bench's tools: kmvcal, ulvsh and kmvsim. Installed once per tool as
# share/bash-completion/completions/NAME, which bash-completion loads the first time NAME is
# completed; each copy completes all three.
#
# Commands at every level, the options of the command reached (and the tool's own, which every
# command takes as well), and the values of options: folders for DIR, files for FILE, PLACE
# and for the arguments that name files, the words of a choice. The tables below are the tools'
# --help; a test compares them.

# _quimbrel_commands TOOL PATH: the commands below PATH ("" for the tool's own).
_quimbrel_commands() {
  case "$1:$2" in
    kmvcal:) echo "sweep fit history records reference device restore" ;;
    kmvcal:records) echo "init import export" ;;
    kmvcal:reference) echo "add list" ;;
    kmvcal:device) echo "list interval" ;;
    ulvsh:) echo "list get set watch record status" ;;
  esac
}

# _quimbrel_options TOOL PATH: the options of the command PATH, each that takes a value as
# --name=HINT.
_quimbrel_options() {
  local tolerances="--max-gain-error=PPM --max-offset=COUNTS --max-nonlinearity=COUNTS
    --max-hysteresis=COUNTS --allow-unsettled"
  local certificate="--decision-rule=RULE --device-serial=SERIAL --operator=NAME
    --customer=NAME --certificate=NUMBER --lab=FILE --temperature=CELSIUS --humidity=PERCENT"
  case "$1:$2" in
    kmvcal:) echo "-h --help --version --root=DIR --region=NAME --records=PLACE" ;;
    kmvcal:sweep)
      echo "-h --help --points=LIST --from=COUNTS --to=COUNTS --steps=N --updown --channels=LIST
        --sem=COUNTS --samples=N --min-samples=N --max-samples=N --rate=HZ
        --settle-timeout=SECONDS --reference --reference-file=FILE --reference-id=SERIAL
        --park=COUNTS $tolerances $certificate --as-left-of=DIR --as-left-limit-factor=FACTOR
        --out=DIR --force --history=FILE"
      ;;
    kmvcal:fit) echo "-h --help $tolerances $certificate --reference-file=FILE --out=DIR --force" ;;
    kmvcal:history) echo "-h --help --device=SERIAL --channel=N --since=DATE --json --history=FILE" ;;
    kmvcal:records\ export) echo "-h --help --json --csv --out=FILE" ;;
    ulvsh:) echo "-h --help --version --root=DIR --region=NAME" ;;
    ulvsh:list | ulvsh:get) echo "-h --help --json --raw" ;;
    ulvsh:set) echo "-h --help --raw --force" ;;
    ulvsh:watch) echo "-h --help --rate=HZ --raw" ;;
    ulvsh:record) echo "-h --help --rate=HZ --duration=SECONDS --out=FILE --raw" ;;
    ulvsh:status) echo "-h --help --json" ;;
    kmvsim:)
      echo "-h --help --version --seed=SEED --noise=COUNTS --gain-spread=FRACTION
        --offset-spread=COUNTS --root=DIR --region=NAME --period-ms=MS --tau-ms=MS
        --nonlinearity=COUNTS --noise-tau-ms=MS --drift=COUNTS --hysteresis=COUNTS
        --device-name=NAME --firmware=VERSION --print-model --force"
      ;;
    *) echo "-h --help" ;;
  esac
}

# _quimbrel_file_arguments TOOL PATH: true when the command's arguments name files.
_quimbrel_file_arguments() {
  case "$1:$2" in
    kmvcal:fit | kmvcal:records\ import | kmvcal:reference\ add) return 0 ;;
  esac
  return 1
}

# _quimbrel_values TOOL HINT WORD: the values of an option whose value HINT names.
_quimbrel_values() {
  case "$2" in
    DIR) compopt -o filenames 2> /dev/null; compgen -d -- "$3" ;;
    FILE | PLACE) compopt -o filenames 2> /dev/null; compgen -f -- "$3" ;;
    RULE) compgen -W "guarded simple" -- "$3" ;;
  esac
}

_quimbrel_tools() {
  local tool=${COMP_WORDS[0]##*/} cur=${COMP_WORDS[COMP_CWORD]} path="" i word option hint
  tool=${tool%.exe}
  # The command reached: the words before the cursor that name commands, past the options
  # and their values.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word == *=* ]] && continue
      for option in $(_quimbrel_options "$tool" "$path") $(_quimbrel_options "$tool" ""); do
        [[ $option == "$word="* ]] && ((i++)) && break
      done
    elif [[ " $(_quimbrel_commands "$tool" "$path") " == *" $word "* ]]; then
      path="${path:+$path }$word"
    fi
  done
  COMPREPLY=()
  # The value of an option: after it, or after its '='.
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    cur=${cur#*=}
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    # bash splits "--out=x" into three words when '=' is in COMP_WORDBREAKS.
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == = ]]; then
    cur=""
  fi
  if [[ $prev == -* ]]; then
    for option in $(_quimbrel_options "$tool" "$path") $(_quimbrel_options "$tool" ""); do
      if [[ $option == "$prev="* ]]; then
        hint=${option#*=}
        mapfile -t COMPREPLY < <(_quimbrel_values "$tool" "$hint" "$cur")
        return 0
      fi
    done
  fi
  if [[ $cur == -* ]]; then
    local names=() seen=" "
    for option in $(_quimbrel_options "$tool" "$path") $(_quimbrel_options "$tool" ""); do
      option=${option%%=*}
      [[ $seen == *" $option "* ]] && continue
      seen+="$option "
      names+=("$option")
    done
    mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
    return 0
  fi
  local commands
  commands=$(_quimbrel_commands "$tool" "$path")
  if [[ -n $commands ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif _quimbrel_file_arguments "$tool" "$path"; then
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}

complete -F _quimbrel_tools kmvcal ulvsh kmvsim
