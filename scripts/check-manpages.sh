#!/usr/bin/env bash
# Checks the manual pages that the build writes (build/packaging/*.1, from packaging/linux/):
# mandoc -Tlint reports nothing, and the pages read right in a plain ASCII terminal (LC_ALL=C):
# the entry's name with single backslashes, and each Chinese button name followed by its
# English one, so that neither leaves a gap where the Chinese characters cannot show.
#
#   scripts/check-manpages.sh PAGE...
#
# CTest runs it on the built pages; scripts/check-deb.sh on the packaged ones. It installs
# mandoc when it is missing.
set -euo pipefail
[ $# -gt 0 ] || {
    echo "usage: scripts/check-manpages.sh PAGE..." >&2
    exit 2
}
# shellcheck source=packages.sh
source "$(dirname "$0")/packages.sh"
command -v mandoc >/dev/null || install_missing mandoc

status=0
fail() {
    echo "check-manpages.sh: $*" >&2
    status=1
}
for page in "$@"; do
    name=$(basename "$page")
    lint=$(mandoc -Tlint "$page" 2>&1) || true
    [ -z "$lint" ] || fail "$name: mandoc -Tlint reports: $lint"
    # The page as a terminal in the C locale shows it, its overstruck bold and underlining
    # taken away, its lines joined so that a phrase broken across two is still found.
    shown=$(zcat -f "$page" | LC_ALL=C mandoc -Tascii | sed 's/.\x08//g' | tr -s ' \n' '  ')
    case $name in
        quorvane-cli.1*)
            [[ $shown == *'UI\framedef\globalstrings.fdf'* ]] ||
                fail "$name: the entry is not shown as UI\\framedef\\globalstrings.fdf"
            ;;
        quorvane.1*)
            [[ $shown == *'(Browse)'* ]] || fail "$name: 浏览 is not followed by (Browse)"
            [[ $shown == *'(OK)'* ]] || fail "$name: 确定 is not followed by (OK)"
            ;;
    esac
done
[ "$status" = 0 ] && echo "check-manpages.sh: $# pages lint clean and read right in the C locale"
exit "$status"
