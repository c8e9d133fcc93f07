#!/usr/bin/env bash
# Checks that a program's --help and its manual page list the same options,
# that the page renders without a warning from man/groff, that the bash
# completion offers every option --help lists and only values the program
# takes, and that the program's documentation page lists the same options
# in its option table.
#   tests/docs/check-options.sh PROGRAM MANPAGE [COMPLETION [DOCPAGE]]
# PROGRAM is the built binary, MANPAGE the page's troff source (as built),
# COMPLETION the bash completion file for the program, DOCPAGE its Markdown
# page (docs/PROGRAM.md), whose table headed "| option |" lists the options
# in its first column, in backticks (`--[no-]x` stands for --x and --no-x).
set -uo pipefail
# Absolute paths: the completion checks run in a folder of their own.
program=$(readlink -f "$1")
page=$2
completion=${3:+$(readlink -f "$3")}
docpage=${4:-}
name=$(basename "$program")
status=0
fail() { echo "FAIL: $*"; status=1; }

# An option is a short one (-f) or a long one (--format); a bare -- is not.
options_in() { grep -oE '(^|[ ,"(])(-[A-Za-z0-9]|--[a-z0-9][a-z0-9-]*)' | sed -E 's/^[ ,"(]//' | sort -u; }

help=$("$program" --help) || { echo "FAIL: $name --help exited with status $?"; exit 1; }

# --help: the usage column of the option lines (indented a little, starting
# with a dash), up to the gap before the description.
help_options=$(printf '%s\n' "$help" | grep -E '^ {1,8}-' | sed -E 's/^ +//; s/  .*//' | options_in)
[ -n "$help_options" ] || { echo "FAIL: found no option lines in $name --help"; exit 1; }

# The manual page: the tag line after each .TP, with troff's escapes taken out.
page_options=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page" |
  sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/^\.[A-Z]+ ?//' | options_in)

# Fails with MESSAGE (%s: the option) for each option of LIST missing from OTHER.
each_in() {
  local list=$1 other=$2 message=$3 o
  for o in $list; do
    grep -qxF -- "$o" <<<"$other" || fail "$(printf "$message" "$o")"
  done
}

each_in "$help_options" "$page_options" \
  "%s is listed by '$name --help' but has no entry in the manual page $(basename "$page")"
each_in "$page_options" "$help_options" \
  "%s has an entry in the manual page $(basename "$page") but '$name --help' does not list it"

# Parameter identifiers ("framenorm: 0 none, ...") must each be named in the page.
for id in $(printf '%s\n' "$help" | tr -s ' \n' '  ' | grep -oE '\. [a-z]+: [0-9]' | sed -E 's/^\. //; s/: .*//'); do
  grep -qw -- "$id" "$page" ||
    fail "the parameter $id is listed by '$name --help' but not named in the manual page $(basename "$page")"
done

# The page as man shows it: groff's warnings (a bad macro, a line too long to
# break) go to stderr.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports for $(basename "$page"): $warnings"

# The completion as bash runs it on "PROGRAM --<TAB>" and on
# "PROGRAM OPTION <TAB>" for every option, in an empty folder so that only
# values are offered, not files. Prints "OPTION<TAB>WORD" lines; a parameter
# identifier offered as "id=" is completed once more for its values.
completions() {
  (cd "$empty" && bash -c '
    source "$1"; program=$2; shift 2
    fn=$(complete -p "$(basename "$program")" | sed -E "s/.*-F ([^ ]+).*/\1/")
    offer() {
      COMP_WORDS=("$program" "$@"); COMP_CWORD=$#; COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
      "$fn" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    }
    offer --; for w in "${COMPREPLY[@]}"; do printf -- "--\t%s\n" "$w"; done
    for o in "$@"; do
      offer "$o" ""
      for w in "${COMPREPLY[@]}"; do
        if [[ $w == *= ]]; then
          offer "$o" "$w"; for v in "${COMPREPLY[@]}"; do printf "%s\t%s\n" "$o" "$v"; done
        else
          printf "%s\t%s\n" "$o" "$w"
        fi
      done
    done' _ "$completion" "$program" "$@")
}

if [ -n "$completion" ]; then
  empty=$(mktemp -d)
  trap 'rm -rf "$empty"' EXIT
  offered=$(completions $help_options)
  for o in $help_options; do
    case $o in --*) grep -qxF -- "--$(printf '\t')$o" <<<"$offered" ||
      fail "the bash completion $(basename "$completion") does not offer $o after '$name --'" ;; esac
  done
  # Every value offered for an option is one the program takes: given it and
  # no inputs, the program stops at the missing inputs, as with no arguments.
  baseline=$(cd "$empty" && "$program" 2>&1)
  while IFS=$'\t' read -r o v; do
    [ "$o" = -- ] && continue
    got=$(cd "$empty" && "$program" "$o" "$v" 2>&1)
    [ "$got" = "$baseline" ] ||
      fail "the bash completion offers '$v' after '$name $o', which $name refuses: $got"
  done <<<"$offered"
fi

# The documentation page: the first cell of each row of its option table.
if [ -n "$docpage" ]; then
  doc_options=$(awk '/^\| option \|/ { table = 1; next } table && !/^\|/ { table = 0 } table' "$docpage" |
    perl -ne 'next if /^\|-/; s/^\| (.*?[^\\]) \|.*/$1/ or next; print "$1\n" while /`([^`]*)`/g' |
    sed -E 's/^--\[no-\](.*)/--\1 --no-\1/' | tr ' ' '\n' | options_in)
  [ -n "$doc_options" ] || fail "found no option table in $(basename "$docpage")"
  each_in "$help_options" "$doc_options" \
    "%s is listed by '$name --help' but not in the option table of $(basename "$docpage")"
  each_in "$doc_options" "$help_options" \
    "%s is in the option table of $(basename "$docpage") but '$name --help' does not list it"
fi

[ $status -eq 0 ] && echo "$name: --help${docpage:+, $(basename "$docpage")} and the manual page list the same $(wc -w <<<"$help_options") options"
exit $status
