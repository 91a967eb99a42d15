#!/usr/bin/env bash
# Shows that the packages are reproducible: clones the repository's last commit twice, into
# folders of different paths, builds in each the Debian package (scripts/package-linux.sh) and
# the Windows zips (scripts/package-windows.sh, without the tests, which do not change them), and
# compares them byte for byte. It prints the checksums of both runs and fails when a package
# differs or when a program holds a path of either clone. Run by hand, not in CI (it takes a
# while); uncommitted changes are not in the clones.
#
#   scripts/check-reproducible.sh [linux] [windows]      both kinds when none is named
#
# Environment:
#   QUORVANE_JOBS            compilers at once in each build, by default 4
#   QUORVANE_WINDOWS_DEPS    the Windows libraries (scripts/windows-deps.sh) for both clones;
#                            by default each clone builds its own in its build-windows-deps/
#   QUORVANE_WINDOWS_ARCHES  as for package-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kinds=${*:-linux windows}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check-reproducible.sh: $*" >&2
    exit 1
}
export QUORVANE_JOBS=${QUORVANE_JOBS:-4}

first=$work/first
second=$work/second/clone-at-a-longer-path
git clone -q "$top" "$first"
git clone -q "$top" "$second"
echo "--- commit $(git -C "$first" rev-parse --short HEAD), built in $first and $second"
# One after the other: each installs through apt, which takes a lock.
for clone in "$first" "$second"; do
    for kind in $kinds; do
        case $kind in
            linux) build=(bash scripts/package-linux.sh "$clone/out") ;;
            windows) build=(env QUORVANE_WINDOWS_TESTS=0 bash scripts/package-windows.sh "$clone/out") ;;
            *) fail "unknown kind $kind (linux or windows)" ;;
        esac
        (cd "$clone" && nice "${build[@]}") >"$clone-$kind.log" 2>&1 || {
            tail -n 30 "$clone-$kind.log" >&2
            fail "the $kind packages could not be built in $clone"
        }
    done
done

status=0
packages=$(cd "$first/out" && ls quorvane_*.deb quorvane-*.zip 2>/dev/null) ||
    fail "no package was built"
for name in $packages; do
    [ -f "$second/out/$name" ] || fail "$name was built in one clone only"
    sha256sum "$first/out/$name" "$second/out/$name" | sed "s|$work/||"
    if ! cmp -s "$first/out/$name" "$second/out/$name"; then
        echo "check-reproducible.sh: $name differs" >&2
        status=1
    fi
done
# No program holds a path of either clone or of this checkout.
for clone in "$first" "$second"; do
    for deb in "$clone"/out/quorvane_*.deb; do
        [ -f "$deb" ] || continue
        dpkg-deb -x "$deb" "$clone/deb-root"
    done
    for program in "$clone"/out/win*/*.exe "$clone"/deb-root/usr/bin/*; do
        [ -f "$program" ] || continue
        if strings -a "$program" | grep -F -e "$work" -e "$top"; then
            echo "check-reproducible.sh: $program holds a path of this machine" >&2
            status=1
        fi
    done
done
[ "$status" = 0 ] && echo "--- reproducible: the packages are identical and hold no build path"
exit "$status"
