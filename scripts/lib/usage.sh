# The answer of a script to -h and --help: its header comment, which says what it does and how it
# is called, on standard output, and status 0, before the script does anything else.
#   . "$(dirname "$0")/lib/usage.sh" && answer_help "$@"
# right after the script's first line.

# answer_help [argument...]: when the first argument is -h or --help, prints the comment lines
# that follow the script's first line (each without its "# ") and exits with status 0.
answer_help() {
  case "${1:-}" in
    -h | --help) ;;
    *) return 0 ;;
  esac
  local line
  {
    read -r _  # the #! line
    while IFS= read -r line; do
      case "$line" in
        '#') echo ;;
        '# '*) printf '%s\n' "${line#\# }" ;;
        '#'*) printf '%s\n' "${line#\#}" ;;
        *) break ;;
      esac
    done
  } < "$0"
  exit 0
}
