#!/usr/bin/env bash
# Checks that a program's --help and its manual page list the same options,
# that the page renders without a warning from man/groff, and that the bash
# completion offers every option --help lists.
#   tests/docs/check-options.sh PROGRAM MANPAGE [COMPLETION]
# PROGRAM is the built binary, MANPAGE the page's troff source (as built),
# COMPLETION the bash completion file for the program.
set -uo pipefail
program=$1
page=$2
completion=${3:-}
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

for o in $help_options; do
  grep -qxF -- "$o" <<<"$page_options" ||
    fail "$o is listed by '$name --help' but has no entry in the manual page $(basename "$page")"
done
for o in $page_options; do
  grep -qxF -- "$o" <<<"$help_options" ||
    fail "$o has an entry in the manual page $(basename "$page") but '$name --help' does not list it"
done

# Parameter identifiers ("framenorm: 0 none, ...") must each be named in the page.
for id in $(printf '%s\n' "$help" | tr -s ' \n' '  ' | grep -oE '\. [a-z]+: [0-9]' | sed -E 's/^\. //; s/: .*//'); do
  grep -qw -- "$id" "$page" ||
    fail "the parameter $id is listed by '$name --help' but not named in the manual page $(basename "$page")"
done

# The page as man shows it: groff's warnings (a bad macro, a line too long to
# break) go to stderr.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports for $(basename "$page"): $warnings"

# The completion, run by bash on "PROGRAM --<TAB>", offers every option.
if [ -n "$completion" ]; then
  offered=$(bash -c '
    source "$1"
    COMP_WORDS=("$2" --); COMP_CWORD=1; COMP_LINE="$2 --"; COMP_POINT=${#COMP_LINE}
    "$(complete -p "$(basename "$2")" | sed -E "s/.*-F ([^ ]+).*/\1/")" "$2" -- "$2"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$program")
  for o in $help_options; do
    case $o in --*) grep -qxF -- "$o" <<<"$offered" ||
      fail "the bash completion $(basename "$completion") does not offer $o after '$name --'" ;; esac
  done
fi

[ $status -eq 0 ] && echo "$name: --help and the manual page list the same $(wc -w <<<"$help_options") options"
exit $status
