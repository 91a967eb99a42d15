#!/usr/bin/env bash
# The Windows leg: builds the whole tool for 32-bit (i686) and 64-bit (x86_64) Windows with
# Debian's mingw-w64, runs every Windows test under Wine and packages the programs
# (scripts/package-windows.sh), then runs the window's test under Wine, Xvfb and openbox
# (scripts/wine-window-test.sh, where it exists) on the packaged 32-bit window, at 96 and at
# 144 DPI.
#
#   bash .ci/windows-leg.sh              both architectures
#   QUORVANE_WINDOWS_ARCHES=i686 bash .ci/windows-leg.sh
#
# Packages: build-windows-package/. Wine runs in prefixes of the run's own, removed at the end.
# The window's test reads the archive back with the Linux command line: build/cli/quorvane-cli
# when CI has built it, else one built here in build-linux-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
out=build-windows-package

# shellcheck source=../scripts/packages.sh
source scripts/packages.sh

bash scripts/package-windows.sh "$out"

arches=" ${QUORVANE_WINDOWS_ARCHES:-i686 x86_64} "
if [ -f scripts/wine-window-test.sh ] && [[ $arches == *" i686 "* ]]; then
    window=$out/win32/quorvane.exe
    [ -f "$window" ] || {
        echo "windows-leg.sh: no window was packaged ($window)" >&2
        exit 1
    }
    # What the window's test drives the window with, and the Linux command line that it reads
    # the archive back with (and what that builds from).
    packages=(xvfb openbox xdotool x11-utils xclip smpq locales fonts-wqy-zenhei imagemagick)
    cli=build/cli/quorvane-cli
    if [ ! -x "$cli" ]; then
        packages+=(build-essential cmake ninja-build libstorm-dev libtomcrypt-dev libtommath-dev
                   zlib1g-dev libbz2-dev)
    fi
    install_missing "${packages[@]}"
    if [ ! -x "$cli" ]; then
        echo "--- the Linux command line for the window's test"
        cmake -S . -B build-linux-cli -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DQUORVANE_BUILD_APP=OFF -DQUORVANE_BUILD_TESTS=OFF >/dev/null
        cmake --build build-linux-cli --target quorvane-cli >/dev/null
        cli=build-linux-cli/cli/quorvane-cli
    fi
    echo "--- the window under Wine, at 96 and at 144 DPI"
    QUORVANE_CLI=$cli QUORVANE_WINE_DPI="96 144" bash scripts/wine-window-test.sh "$window"
elif [ -f scripts/wine-window-test.sh ]; then
    echo "--- no window test: it runs on the 32-bit window, which this run did not build"
else
    echo "--- no window test (scripts/wine-window-test.sh) in this tree"
fi
echo "--- Windows leg done after $((SECONDS - started)) s"
