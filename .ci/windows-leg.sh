#!/usr/bin/env bash
# The Windows leg: builds the whole tool for 32-bit (i686) and 64-bit (x86_64) Windows with
# Debian's mingw-w64, runs every Windows test under Wine and packages the programs
# (scripts/package-windows.sh), then runs the window's test under Wine, Xvfb and openbox
# (scripts/wine-window-test.sh, where it exists) on the packaged 32-bit window.
#
#   bash .ci/windows-leg.sh              both architectures
#   QUORVANE_WINDOWS_ARCHES=i686 bash .ci/windows-leg.sh
#
# Packages: build-windows-package/. Wine runs in prefixes of this run's own, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
out=build-windows-package

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

bash scripts/package-windows.sh "$out"

arches=" ${QUORVANE_WINDOWS_ARCHES:-i686 x86_64} "
if [ -f scripts/wine-window-test.sh ] && [[ $arches == *" i686 "* ]]; then
    window=$out/win32/quorvane.exe
    [ -f "$window" ] || {
        echo "windows-leg.sh: no window was packaged ($window)" >&2
        exit 1
    }
    # What the window's test drives the window with.
    packages=(xvfb openbox xdotool x11-utils xclip)
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "--- installing ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    # A Wine prefix of its own, removed at the end.
    wine_home=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine.XXXXXX")
    export WINEPREFIX="$wine_home/prefix"
    cleanup() {
        WINEDEBUG=-all wineserver -k 2>/dev/null || true  # this prefix's programs only
        rm -rf "$wine_home"
    }
    trap cleanup EXIT
    echo "--- the window under Wine"
    bash scripts/wine-window-test.sh "$window"
elif [ -f scripts/wine-window-test.sh ]; then
    echo "--- no window test: it runs on the 32-bit window, which this run did not build"
else
    echo "--- no window test (scripts/wine-window-test.sh) in this tree"
fi
echo "--- Windows leg done after $((SECONDS - started)) s"
