#!/usr/bin/env bash
# Builds a Release of the window and the command line and writes the Debian package
# OUT/quorvane_<version>_<arch>.deb through CMake's install() rules and CPack's DEB generator.
# The compiler and linker flags are Debian's own (dpkg-buildflags, with all its hardening).
#
# Usage: scripts/package-linux.sh OUT
#   BUILD_DIR      the CMake build folder (default build-pkg); kept, so a second run only
#                  rebuilds what changed
#   QUORVANE_JOBS  how many compilers run at once; by default one a core
#
# The package is reproducible: the same commit gives the same bytes wherever it is built (the
# compiler maps the source folder away, and every time in the package is the last commit's);
# scripts/check-reproducible.sh shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: scripts/package-linux.sh OUT" >&2; exit 2; }
out=$1
build=${BUILD_DIR:-build-pkg}

scripts/deps.sh
# shellcheck source=packages.sh
source scripts/packages.sh
install_missing dpkg-dev file  # dpkg-shlibdeps and dpkg-buildflags; CPack looks at files with file
mkdir -p "$out"
# Every time in the package is the last commit's, as in the Windows zips: CPack dates the
# archive's members and the files in it by SOURCE_DATE_EPOCH.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
        echo "package-linux.sh: no SOURCE_DATE_EPOCH and no git history to take it from" >&2
        exit 1
    }
fi
export SOURCE_DATE_EPOCH
export CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS)
CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS)
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
# (CMake reads CPPFLAGS for neither language: it goes in with the compile flags.)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS"
cmake --build "$build" -j "${QUORVANE_JOBS:-$(nproc)}"
rm -f "$build"/cpack/quorvane_*.deb
(cd "$build" && cpack -G DEB -B "$PWD/cpack")
deb=$(ls "$build"/cpack/quorvane_*.deb)
cp "$deb" "$out/"
echo "wrote $out/$(basename "$deb")"
