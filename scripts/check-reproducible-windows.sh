#!/usr/bin/env bash
# Shows that the Windows packages are reproducible: clones the repository's last commit twice,
# into folders of different paths, builds the packages in each with scripts/package-windows.sh
# (each clone builds its own libraries, in its own build-windows-deps/), and compares the zips
# byte for byte. It prints the checksums and fails when they differ or when a program holds a
# path of either clone. Run by hand, not in CI; uncommitted changes are not in the clones.
#
#   scripts/check-reproducible-windows.sh
#
# Environment: QUORVANE_WINDOWS_ARCHES as for package-windows.sh; QUORVANE_WINDOWS_TESTS=1 runs
# the tests in each clone too (by default they are left out: they do not change the packages).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-reproducible-windows.sh: $*" >&2
    exit 1
}

first=$work/first
second=$work/second/clone-at-a-longer-path
git clone -q "$top" "$first"
git clone -q "$top" "$second"
echo "--- commit $(git -C "$first" rev-parse --short HEAD), built in $first and $second"
# One after the other: each fetches its libraries' sources through apt, which takes a lock.
for clone in "$first" "$second"; do
    (cd "$clone" && QUORVANE_WINDOWS_TESTS=${QUORVANE_WINDOWS_TESTS:-0} \
        nice bash scripts/package-windows.sh "$clone/out") >"$clone.log" 2>&1 || {
        tail -n 30 "$clone.log" >&2
        fail "the packages could not be built in $clone"
    }
done

status=0
for zip in "$first"/out/*.zip; do
    name=$(basename "$zip")
    [ -f "$second/out/$name" ] || fail "$name was built in one clone only"
    sha256sum "$zip" "$second/out/$name" | sed "s|$work/||"
    if ! cmp -s "$zip" "$second/out/$name"; then
        echo "check-reproducible-windows.sh: $name differs" >&2
        status=1
    fi
done
for program in "$first"/out/win*/*.exe "$second"/out/win*/*.exe; do
    if strings -a "$program" | grep -F -e "$work" -e "$top"; then
        echo "check-reproducible-windows.sh: $program holds a path of this machine" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "--- reproducible: the zips are identical and hold no build path"
exit "$status"
