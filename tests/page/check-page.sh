#!/usr/bin/env bash
# Checks duetto-align's listening page in headless Chromium: installs what
# the check uses when it is missing (Debian's chromium, python3 and
# python3-websocket), writes the test recordings into WORK_DIR and runs
# check_page.py on them.
#   tests/page/check-page.sh DUETTO_ALIGN MAKE_PAGE_INPUTS WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
align=$1
make_inputs=$2
work=$3

"$here/../../scripts/install-packages.sh" chromium python3 python3-websocket

rm -rf "$work"
mkdir -p "$work"
mapfile -t recordings < <("$make_inputs" "$work/recordings")
[ ${#recordings[@]} -eq 3 ] || { echo "FAIL: make-page-inputs wrote ${#recordings[@]} recordings"; exit 1; }
# Debian's python, which python3-websocket is installed for.
exec /usr/bin/python3 "$here/check_page.py" "$align" "$work" "${recordings[@]}"
