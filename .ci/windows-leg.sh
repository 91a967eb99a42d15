#!/usr/bin/env bash
# The Windows leg: cross-builds the file utilities and the text rewrite, with their tests, for
# 32-bit (i686) and 64-bit (x86_64) Windows with Debian's mingw-w64, and runs the tests under Wine.
#
#   bash .ci/windows-leg.sh              both architectures
#   QUORVANE_WINDOWS_ARCHES=i686 bash .ci/windows-leg.sh
#
# Build folders: build-win32 and build-win64. Wine runs in a prefix of this run's own, removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
arches=${QUORVANE_WINDOWS_ARCHES:-i686 x86_64}
jobs=$(nproc)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- What the leg needs, from Debian's packages -------------------------------------------
# The -posix compilers: the win32 thread model has no std::thread or std::mutex. wine32 runs the
# 32-bit programs, wine64 the 64-bit ones. locales: the Chinese locale that the code-page tests
# run in.
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64
          googletest cmake ninja-build locales)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "--- installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Wine names files through the Unix locale, so the Chinese run needs it to exist.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf8'; then
    as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi
echo "--- set-up done after $((SECONDS - started)) s"

# --- A Wine prefix of this run's own --------------------------------------------------------
wine_home=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine.XXXXXX")
export WINEPREFIX="$wine_home/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to offer
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY  # console programs only
cleanup() {
    wineserver -k 2>/dev/null || true  # this prefix's server only
    rm -rf "$wine_home"
}
trap cleanup EXIT

# The first start of a new prefix takes a while; it runs while the builds are configured. Test
# discovery runs the test programs during the build, so the prefix must be ready by then.
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe,explorer.exe,services.exe=d" \
    wineboot -i >"$wine_home/wineboot.log" 2>&1 &
wineboot_pid=$!

for arch in $arches; do
    case $arch in
        i686) dir=build-win32 ;;
        x86_64) dir=build-win64 ;;
        *) echo "unknown architecture $arch" >&2; exit 2 ;;
    esac
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake" \
        -DQUORVANE_TEXT_ONLY=ON -DQUORVANE_BUILD_APP=OFF -DQUORVANE_BUILD_TESTS=ON >/dev/null
done

if ! wait "$wineboot_pid"; then
    cat "$wine_home/wineboot.log" >&2
    echo "the Wine prefix could not be made" >&2
    exit 1
fi
wineserver -w
echo "--- Wine prefix ready after $((SECONDS - started)) s"

for arch in $arches; do
    case $arch in
        i686) dir=build-win32 ;;
        x86_64) dir=build-win64 ;;
    esac
    echo "--- $arch: build"
    cmake --build "$dir" -j "$jobs"
    echo "--- $arch: tests under Wine"
    # Wine itself now and then crashes a program on its way out after every test in it passed,
    # or hangs one as it starts (each seen once in a few dozen runs): such a run is tried again.
    # A test that fails for itself fails every time it runs. The tests take seconds under Wine.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 90 --repeat until-pass:3
done
echo "--- Windows leg done after $((SECONDS - started)) s"
