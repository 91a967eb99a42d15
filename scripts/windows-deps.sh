#!/usr/bin/env bash
# Builds the libraries that the Windows programs link, as static libraries for 32-bit (i686) and
# 64-bit (x86_64) Windows, each architecture in a prefix of its own (include/, lib/):
#
#   bzip2 1.0.8, libtomcrypt 1.18.2, libtommath 1.2.0
#       Debian's source packages, with Debian's patches (apt-get source, through a deb-src entry
#       of this script's own in /etc/apt/sources.list.d/), built with their own makefiles
#   StormLib 9.22
#       the upstream release (its sha256 is checked), built by cmake/stormlib against the
#       libraries above and Debian's zlib for mingw-w64 (libz-mingw-w64-dev), with its bundled
#       zlib, bzip2, libtomcrypt and libtommath removed before the build, and without its HTTP
#       stream (the one user of WININET: a small patch, STORMLIB_NO_HTTP, below)
#
# Every build maps its folders away (-ffile-prefix-map), so that no path of this machine stays in
# the libraries (StormLib's and libtomcrypt's assertions name their source files). Each prefix
# holds licenses/, the licence texts of what it holds and of the mingw-w64 runtime parts that
# the programs link statically, which scripts/package-windows.sh puts into each package.
#
#   scripts/windows-deps.sh [ARCH...]      ARCH is i686 or x86_64; both by default
#
# Prefixes: $QUORVANE_WINDOWS_DEPS/<arch>, by default build-windows-deps/<arch>. A prefix built by
# the same recipe (this script and cmake/stormlib) is kept, so that a second run only checks;
# <prefix>/VERSIONS names what went into it. The Debian sources are downloaded once, into
# $QUORVANE_WINDOWS_DEPS/src. QUORVANE_STORMLIB_TARBALL names the StormLib release (by default
# /work/shared/deps/StormLib-9.22.tar.gz). Missing Debian packages are installed (as root, or
# through sudo).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${QUORVANE_WINDOWS_DEPS:-$top/build-windows-deps}
stormlib_tarball=${QUORVANE_STORMLIB_TARBALL:-/work/shared/deps/StormLib-9.22.tar.gz}
stormlib_sha256=f8bbaa382abda7f28c3eee935c7270e4535518274c7733202de01faed8d74ca6
arches=${*:-i686 x86_64}
jobs=$(nproc)
# Debian source package and the upstream release it must hold.
debian_sources=("bzip2 1.0.8" "libtomcrypt 1.18.2" "libtommath 1.2.0")

# shellcheck source=packages.sh
source "$(dirname "$0")/packages.sh"
fail() {
    echo "windows-deps.sh: $*" >&2
    exit 1
}
triplet_of() {
    case $1 in
        i686) echo i686-w64-mingw32 ;;
        x86_64) echo x86_64-w64-mingw32 ;;
        *) fail "unknown architecture $1 (i686 or x86_64)" ;;
    esac
}

# What a prefix is built from: a prefix with another recipe is built again.
recipe=$(cat "$0" "$top/cmake/stormlib/"* | sha256sum | cut -d' ' -f1)
todo=()
for arch in $arches; do
    triplet_of "$arch" >/dev/null
    if [ "$(cat "$root/$arch/recipe" 2>/dev/null)" = "$recipe" ]; then
        echo "--- Windows libraries for $arch: up to date in $root/$arch"
    else
        todo+=("$arch")
    fi
done
[ ${#todo[@]} -gt 0 ] || exit 0

# --- What the builds need, from Debian's packages -----------------------------------------
packages=(cmake ninja-build make dpkg-dev xz-utils bzip2 libz-mingw-w64-dev)
for arch in "${todo[@]}"; do
    case $arch in
        i686) packages+=(g++-mingw-w64-i686-posix) ;;
        x86_64) packages+=(g++-mingw-w64-x86-64-posix) ;;
    esac
done
install_missing "${packages[@]}"

[ -f "$stormlib_tarball" ] || fail "StormLib release not found: $stormlib_tarball"
echo "$stormlib_sha256  $stormlib_tarball" | sha256sum -c --quiet - ||
    fail "$stormlib_tarball is not the StormLib 9.22 release (sha256 differs)"

# --- Debian's sources -----------------------------------------------------------------------
src=$root/src
mkdir -p "$src"

deb_src_ready=
ensure_deb_src() {
    [ -z "$deb_src_ready" ] || return 0
    local list=/etc/apt/sources.list.d/quorvane-deb-src.sources
    if [ ! -f "$list" ]; then
        echo "--- adding Debian's source packages to apt ($list)"
        as_root tee "$list" >/dev/null <<'EOF'
# Added by Quorvane's scripts/windows-deps.sh: the sources of the libraries it builds for Windows.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    as_root apt-get update -qq
    deb_src_ready=1
}

# The newest version of a source package that holds the wanted upstream release and that the
# mirror serves, unpacked with Debian's patches into $src/PACKAGE.
fetch_debian_source() {
    local pkg=$1 upstream=$2
    [ -f "$src/$pkg.version" ] && [ -d "$src/$pkg" ] && return 0
    ensure_deb_src
    local versions=() v
    while read -r v; do
        local u=${v#*:}
        [ "${u%-*}" = "$upstream" ] && versions+=("$v")
    done < <(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u)
    [ ${#versions[@]} -gt 0 ] || fail "no Debian source of $pkg $upstream is known to apt"
    # Newest first, by Debian's ordering of versions.
    local i j
    for ((i = 1; i < ${#versions[@]}; i++)); do
        for ((j = i; j > 0; j--)); do
            dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
            v=${versions[j]}
            versions[j]=${versions[j - 1]}
            versions[j - 1]=$v
        done
    done
    local dl chosen=
    dl=$(mktemp -d "$src/download.XXXXXX")
    # apt drops its rights to the _apt user for downloads, which must be able to write here.
    [ "$(id -u)" -ne 0 ] || chown _apt "$dl" 2>/dev/null || true
    for v in "${versions[@]}"; do
        if (cd "$dl" && apt-get source -qq "$pkg=$v" >"$dl/log" 2>&1); then
            chosen=$v
            break
        fi
        rm -rf "${dl:?}"/*
        echo "windows-deps.sh: WARNING: the source of $pkg $v cannot be downloaded" >&2
    done
    [ -n "$chosen" ] || fail "no source of $pkg $upstream could be downloaded: $(cat "$dl/log")"
    if [ "$chosen" != "${versions[0]}" ]; then
        echo "windows-deps.sh: WARNING: building $pkg $chosen, not Debian's newest" \
            "${versions[0]}, whose source the mirror does not serve" >&2
    fi
    rm -rf "${src:?}/$pkg"
    mv "$dl/$pkg-$upstream" "$src/$pkg"
    rm -rf "$dl"
    echo "$chosen" >"$src/$pkg.version"
    echo "--- Debian source $pkg $chosen"
}

for entry in "${debian_sources[@]}"; do
    # shellcheck disable=SC2086
    fetch_debian_source $entry
done

# --- The builds -----------------------------------------------------------------------------
# Runs a step with its output in a log, shown when the step fails.
step() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        fail "failed: $* (log: $log)"
    fi
}

build_arch() {
    local arch=$1 triplet prefix work
    triplet=$(triplet_of "$arch")
    prefix=$root/$arch
    work=$prefix/build
    local started=$SECONDS
    echo "--- Windows libraries for $arch: building in $prefix"
    rm -rf "$prefix"
    mkdir -p "$prefix/include" "$prefix/lib" "$work"
    local cc=$triplet-gcc-posix ar=$triplet-ar ranlib=$triplet-ranlib
    # The folders of this machine, as the sources' __FILE__ names them: the last match wins.
    local map="-ffile-prefix-map=$top=. -ffile-prefix-map=$root=deps -ffile-prefix-map=$work=deps"

    cp -a "$src/bzip2" "$work/bzip2"
    step "$work/bzip2.log" make -C "$work/bzip2" -j"$jobs" CC="$cc $map" AR="$ar" \
        RANLIB="$ranlib" libbz2.a
    install -m 644 "$work/bzip2/libbz2.a" "$prefix/lib/"
    install -m 644 "$work/bzip2/bzlib.h" "$prefix/include/"

    cp -a "$src/libtommath" "$work/libtommath"
    step "$work/libtommath.log" make -C "$work/libtommath" -j"$jobs" CC="$cc $map" AR="$ar" \
        RANLIB="$ranlib" libtommath.a
    install -m 644 "$work/libtommath/libtommath.a" "$prefix/lib/"
    install -m 644 "$work/libtommath/tommath.h" "$prefix/include/"

    # libtomcrypt with libtommath as its big-number provider, as Debian builds it (without GMP).
    cp -a "$src/libtomcrypt" "$work/libtomcrypt"
    step "$work/libtomcrypt.log" make -C "$work/libtomcrypt" -j"$jobs" CC="$cc" AR="$ar" \
        RANLIB="$ranlib" CFLAGS="-DUSE_LTM -DLTM_DESC -I$prefix/include $map" EXTRALIBS=-ltommath \
        library
    install -m 644 "$work/libtomcrypt/libtomcrypt.a" "$prefix/lib/"
    install -m 644 "$work/libtomcrypt/src/headers/"*.h "$prefix/include/"

    # StormLib without its bundled libraries. Its one addition to libtomcrypt is kept; its sources
    # take the maintained libtomcrypt's header (through cmake/stormlib/stormlib_tomcrypt.h, which
    # also declares that addition) and name its padding constant as that library does (the
    # bundled copy renamed it). The build fails if anything still reaches for the bundled tree.
    tar -xzf "$stormlib_tarball" -C "$work"
    local storm=$work/StormLib-9.22
    mv "$storm/src/libtomcrypt/src/pk/rsa/rsa_verify_simple.c" "$storm/src/"
    rm -rf "$storm/src/zlib" "$storm/src/bzip2" "$storm/src/libtomcrypt" "$storm/src/libtommath"
    sed -i 's|#include "libtomcrypt/src/headers/tomcrypt.h"|#include "stormlib_tomcrypt.h"|' \
        "$storm/src/StormCommon.h"
    sed -i 's|#include "../../headers/tomcrypt.h"|#include <tomcrypt.h>|' \
        "$storm/src/rsa_verify_simple.c"
    sed -i 's/LTC_LTC_PKCS_1_V1_5/LTC_PKCS_1_V1_5/g' "$storm/src/SFileVerify.cpp"
    # StormLib keeps an entry's MD5 state in a buffer sized for the bundled libtomcrypt, whose
    # hash_state holds only MD5 and SHA-1 (0x60 bytes); the maintained library's holds every
    # hash's state (416 bytes), and StormLib asserts that it fits. No program of ours uses the
    # structure that holds the buffer.
    sed -i 's/^\(#define HASH_STATE_SIZE *\)0x60 /\10x200/' "$storm/src/StormLib.h"
    # The HTTP stream (archives opened as "http://..." through WININET) is left out: its three
    # functions take their non-Windows branch, which fails with ERROR_NOT_SUPPORTED, when
    # STORMLIB_NO_HTTP is defined (cmake/stormlib defines it). StormLib has no option for it.
    # (Its sources end their lines in CR LF.)
    sed -i '/^static bool BaseHttp_Open(/,/^static void BaseHttp_Init(/ s/^#ifdef PLATFORM_WINDOWS\r$/#if defined(PLATFORM_WINDOWS) \&\& !defined(STORMLIB_NO_HTTP)\r/' \
        "$storm/src/FileStream.cpp"
    if [ "$(grep -c '^#if defined(PLATFORM_WINDOWS) && !defined(STORMLIB_NO_HTTP)' \
        "$storm/src/FileStream.cpp")" -ne 3 ]; then
        fail "StormLib's HTTP stream could not be left out"
    fi
    if grep -rn 'headers/tomcrypt\.h\|LTC_LTC_' "$storm/src" ||
        ! grep -q '^#define HASH_STATE_SIZE *0x200' "$storm/src/StormLib.h"; then
        fail "StormLib's sources were not adapted to the maintained libtomcrypt"
    fi
    # Built as Debian builds it: optimised, with StormLib's assertions kept.
    step "$work/stormlib-configure.log" cmake -S "$top/cmake/stormlib" -B "$work/stormlib-build" \
        -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="$arch" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$triplet-g++-posix" \
        -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O2 $map" -DCMAKE_CXX_FLAGS="-O2 $map" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DSTORMLIB_SOURCE="$storm"
    step "$work/stormlib-build.log" cmake --build "$work/stormlib-build" -j "$jobs"
    step "$work/stormlib-install.log" cmake --install "$work/stormlib-build"

    # The licence texts, as the packages carry them.
    local licenses=$prefix/licenses mingw=/usr/share/doc/mingw-w64-common/copyright
    mkdir -p "$licenses"
    install -m 644 "$storm/LICENSE" "$licenses/StormLib.txt"
    install -m 644 "$src/bzip2/LICENSE" "$licenses/bzip2.txt"
    install -m 644 "$src/libtomcrypt/LICENSE" "$licenses/libtomcrypt.txt"
    install -m 644 "$src/libtommath/LICENSE" "$licenses/libtommath.txt"
    install -m 644 /usr/share/doc/libz-mingw-w64-dev/copyright "$licenses/zlib.txt"
    # Linked statically into every program: the mingw-w64 runtime (its start-up code, the C
    # runtime's additions and winpthreads, whose licence asks for its notice) and GCC's libgcc
    # and libstdc++ (GPL with the GCC Runtime Library Exception). Debian's copyright files hold
    # the texts.
    install -m 644 "$mingw" "$licenses/mingw-w64-runtime.txt"
    install -m 644 /usr/share/doc/gcc-mingw-w64-base/copyright "$licenses/gcc-runtime.txt"
    for text in "$licenses"/*.txt; do
        [ -s "$text" ] || fail "licence text $text is empty"
    done

    {
        echo "StormLib 9.22 (upstream release, sha256 $stormlib_sha256)"
        for entry in "${debian_sources[@]}"; do
            local pkg=${entry%% *}
            echo "$pkg $(cat "$src/$pkg.version") (Debian source package)"
        done
        local zlib
        zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
        echo "zlib $zlib (Debian package libz-mingw-w64-dev)"
    } >"$prefix/VERSIONS"
    mkdir -p "$prefix/logs"
    mv "$work"/*.log "$prefix/logs/"
    rm -rf "$work"
    echo "$recipe" >"$prefix/recipe"
    echo "--- Windows libraries for $arch: built in $((SECONDS - started)) s"
}

for arch in "${todo[@]}"; do
    build_arch "$arch"
done
