#!/usr/bin/env bash
# Checks the Debian package that scripts/package-linux.sh wrote: lintian reports no error, the
# desktop entry and the AppStream metainfo validate, the manual pages lint clean with mandoc
# (scripts/check-manpages.sh), the package holds what a user needs, and its command line prints
# the package's version.
#
# Usage: scripts/check-deb.sh DEB [--install]
#   --install  also installs the package with apt-get, runs the installed command line and the
#              desktop entry's Exec (the window, under Xvfb with openbox), purges the package and
#              checks that nothing of it is left. It needs root (or sudo) and leaves the package
#              purged even when a check fails.
set -euo pipefail
deb=$(realpath "${1:?usage: scripts/check-deb.sh DEB [--install]}")
cd "$(dirname "$0")/.."
install=${2:-}

fail() {
    echo "check-deb.sh: $*" >&2
    exit 1
}

# shellcheck source=packages.sh
source scripts/packages.sh
tools=(lintian desktop-file-utils appstream dpkg-dev mandoc netpbm librsvg2-bin)
[ "$install" = --install ] && tools+=(xvfb openbox xdotool x11-utils)
install_missing "${tools[@]}"

work=$(mktemp -d)
pids=()
purge=false
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if $purge; then as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvane \
        >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

version=$(dpkg-deb -f "$deb" Version)
package=$(dpkg-deb -f "$deb" Package)
[ "$package" = quorvane ] || fail "the package is named '$package'"
[ "$(basename "$deb")" = "quorvane_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
    fail "the file is named $(basename "$deb")"

echo "--- lintian (errors fail; warnings and notes are listed)"
status=0
lintian --fail-on error --display-info "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" = 0 ] || fail "lintian reports errors"

echo "--- the package's files"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
desktop=$(grep -E '^/usr/share/applications/[^/]+\.desktop$' "$work/files") ||
    fail "no desktop entry in /usr/share/applications"
metainfo=$(grep -E '^/usr/share/metainfo/[^/]+\.metainfo\.xml$' "$work/files") ||
    fail "no AppStream metainfo in /usr/share/metainfo"
for file in /usr/bin/quorvane /usr/bin/quorvane-cli /usr/share/man/man1/quorvane-cli.1.gz \
    /usr/share/doc/quorvane/copyright /usr/share/icons/hicolor/32x32/apps/quorvane.png; do
    grep -qx "$file" "$work/files" || fail "$file is not in the package"
done
echo "$desktop, $metainfo, the programs, the manual page, the copyright and the icon are there"

dpkg-deb -x "$deb" "$work/root"
root=$work/root

echo "--- desktop entry and metainfo"
desktop-file-validate "$root$desktop"
for key in Name 'Name\[zh_CN\]' Comment Icon Exec Categories; do
    grep -q "^$key=." "$root$desktop" || fail "the desktop entry has no $key"
done
icon=$(sed -n 's/^Icon=//p' "$root$desktop")
ls "$root"/usr/share/icons/hicolor/*/apps/"$icon".png >/dev/null 2>&1 ||
    fail "no icon '$icon' in /usr/share/icons/hicolor"
# Every size of the icon theme, drawn from the SVG, and the SVG itself.
[ "$icon" = quorvane ] || fail "the desktop entry's icon is '$icon', not quorvane"
scripts/check-icons.sh hicolor "$root/usr/share/icons/hicolor" 16 22 24 32 48 64 128 256
appstreamcli validate --no-net "$root$metainfo"
grep -q '<screenshot' "$root$metainfo" || fail "the metainfo names no screenshot"
grep -q "<release version=\"$version\"" "$root$metainfo" ||
    fail "the metainfo's releases lack $version"
head -n1 "$root/usr/share/doc/quorvane/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in Debian's machine-readable format"

echo "--- the manual pages"
scripts/check-manpages.sh "$root"/usr/share/man/man1/*.1.gz

echo "--- the command line's version"
printed=$("$root/usr/bin/quorvane-cli" --version)
[ "$printed" = "quorvane-cli $version" ] || fail "--version prints '$printed', not $version"
echo "$printed"

[ "$install" = --install ] || exit 0

echo "--- installed with apt-get"
purge=true
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
printed=$(quorvane-cli --version)
[ "$printed" = "quorvane-cli $version" ] || fail "installed, --version prints '$printed'"
[ "$(command -v quorvane-cli)" = /usr/bin/quorvane-cli ] || fail "quorvane-cli is not /usr/bin's"
echo "installed: $printed"

# The desktop entry's command starts the window, which closes with the program.
# shellcheck source=xsession.sh
source scripts/xsession.sh
start_display
# As a launcher runs it without a file: its field codes (%f) stand for nothing.
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | sed 's/ %[fFuU]//g')
(cd "$work" && exec $exec_line) >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane\(Quorvane\)$' | head -n1) ||
    fail "Exec=$exec_line shows no window: $(cat "$work/app.log")"
echo "Exec=$exec_line shows the window"
close_window_and_expect_exit "$win" "$app_pid"

echo "--- purged"
as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvane >/dev/null
purge=false
dpkg-query -W -f='${db:Status-Status}' quorvane 2>/dev/null | grep -qv '^not-installed$' &&
    fail "dpkg still knows the package: $(dpkg-query -W -f='${db:Status-Status}' quorvane)"
while read -r path; do
    path=${path%/}
    [ -n "$path" ] && [ "$path" != / ] || continue
    if [ -d "$path" ] && ! [ -L "$path" ]; then
        # A folder may stay where another package also has it.
        dpkg -S "$path" >/dev/null 2>&1 || [ -n "$(ls -A "$path")" ] ||
            fail "the empty folder $path is left"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path is left"
    fi
done <"$work/files"
echo "nothing of the package is left"
