#!/usr/bin/env bash
# Takes a screenshot of the real Quorvane window, running under Xvfb with the openbox window
# manager, after typing an archive's path and a new name into it. Then clicks OK, which renames a
# sample archive, and closes the window; then it starts the window again and ends it with SIGTERM,
# as the end of a session does. Exits non-zero when the window is not as designed (its caption,
# its fixed 417 x 171 client area), when the success message does not appear, when the archive
# was not renamed, or when the program does not end with its window or with the signal.
#
# Usage: scripts/screenshot.sh [WINDOW.png [SUCCESS.png]]
#   WINDOW.png   the window with the typed texts (default docs/screenshot.png)
#   SUCCESS.png  if given, the success message's box after the click
#   BUILD_DIR    the CMake build folder to build in and run from (default build)
#   WINDOW_LANG  the locale the window runs in (default zh_CN.UTF-8, the users' own; it must be
#                installed, as scripts/deps.sh does)
#   WINDOW_STYLE a Qt style to run the window in (its -style option), e.g. Adwaita-Dark
#                (adwaita-qt6, as scripts/deps.sh installs it)
#   WINDOW_SCHEME dark: the desktop's dark colour scheme as GNOME gives it, through Qt's GTK
#                platform theme with GTK_THEME=Adwaita:dark (needs qt6-gtk-platformtheme)
#
# It installs nothing. Besides the packages of scripts/deps.sh it needs these Debian packages:
#   xvfb openbox xdotool x11-utils imagemagick
set -euo pipefail
cd "$(dirname "$0")/.."
window_png=${1:-docs/screenshot.png}
success_png=${2:-}
build=${BUILD_DIR:-build}
window_lang=${WINDOW_LANG:-zh_CN.UTF-8}
window_args=()
[ -n "${WINDOW_STYLE:-}" ] && window_args+=(-style "$WINDOW_STYLE")
window_env=()
case ${WINDOW_SCHEME:-} in
    '') ;;
    dark) window_env+=(QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark) ;;
    *) echo "screenshot.sh: WINDOW_SCHEME is 'dark' or unset" >&2; exit 1 ;;
esac

missing=()
for tool in Xvfb openbox xdotool xprop xwininfo import convert cmake; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "screenshot.sh: ${missing[*]} not found. On Debian: apt-get install xvfb openbox" \
        "xdotool x11-utils imagemagick (and scripts/deps.sh for the build)" >&2
    exit 1
fi

fail() {
    echo "screenshot.sh: $*" >&2
    exit 1
}

if [ "${WINDOW_SCHEME:-}" = dark ] &&
    ! dpkg-query -W -f='${Status}' qt6-gtk-platformtheme 2>/dev/null | grep -q 'ok installed'; then
    fail "WINDOW_SCHEME=dark needs Qt's GTK platform theme: apt-get install qt6-gtk-platformtheme"
fi

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target quorvane quorvane_sample_archive
app=$(realpath "$build/app/quorvane")
sample=$(realpath "$build/tests/app/quorvane_sample_archive")

work=$(mktemp -d)
pids=()
cleanup() {
    # Only what this script started, newest first.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display of its own, with a window manager.
# shellcheck source=xsession.sh
source scripts/xsession.sh
start_display
export LC_ALL=C.UTF-8  # xdotool types the Chinese name from UTF-8
locale -a | grep -qix "${window_lang/UTF-8/utf8}" || fail "the locale $window_lang is not installed"

# The program runs in the work folder, so the path typed is the same on every run: the box's text
# reaches the operation unchanged, relative paths included.
mkdir -p "$work/Game"
typed='Game/War3Patch.MPQ'
archive="$work/$typed"
name='我的局域网游戏 (%s)'
"$sample" write "$archive" '旧的游戏名字 (%s)' || fail "cannot write the sample archive"

(cd "$work" && exec env LC_ALL="$window_lang" "${window_env[@]}" "$app" "${window_args[@]}") \
    >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane\(Quorvane\)$' | head -n1) ||
    fail "the window did not appear: $(cat "$work/app.log")"
sleep 0.5

# The window as designed.
caption=$(xprop -id "$win" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
[ "$caption" = "Quorvane(Quorvane)" ] || fail "caption is '$caption'"
info=$(xwininfo -id "$win")
width=$(sed -n 's/^ *Width: //p' <<<"$info")
height=$(sed -n 's/^ *Height: //p' <<<"$info")
[ "$width" = 417 ] && [ "$height" = 171 ] || fail "client area is ${width}x$height"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
grep -q 'minimum size: 417 by 171' <<<"$hints" && grep -q 'maximum size: 417 by 171' <<<"$hints" ||
    fail "the client area is not fixed: $hints"
left=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
top=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
read -r fl fr ft fb < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
echo "window: caption '$caption', client ${width}x$height at $left,$top," \
    "frame at $((left - fl)),$((top - ft))"

# Type the path and the name as a user does: click into the box, then type.
xdotool mousemove --window "$win" 150 50 click 1
sleep 0.2
xdotool type --delay 15 "$typed"
xdotool mousemove --window "$win" 150 90 click 1
sleep 0.2
xdotool key ctrl+a
xdotool type --delay 150 "$name"  # slowly: each character borrows a keycode
sleep 0.5

# Writes window $1 with its frame, as the screen shows it, to the file $2.
shoot() {
    local info w h x y l r t b
    info=$(xwininfo -id "$1")
    w=$(sed -n 's/^ *Width: //p' <<<"$info")
    h=$(sed -n 's/^ *Height: //p' <<<"$info")
    x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
    read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
    mkdir -p "$(dirname "$2")"
    import -window root "$work/screen.png"
    convert "$work/screen.png" -crop "$((w + l + r))x$((h + t + b))+$((x - l))+$((y - t))" \
        +repage "$2"
    echo "wrote $2"
}
shoot "$win" "$window_png"

# OK: the success message, and the archive renamed.
xdotool mousemove --window "$win" 208 132 click 1
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane$' | head -n1) ||
    fail "no message box after OK"
sleep 0.5
[ -n "$success_png" ] && shoot "$box" "$success_png"
renamed=$("$sample" read "$archive") || true
[ "$renamed" = "$name" ] || fail "the archive holds '$renamed', not '$name'"
echo "renamed: the archive's GAMENAME is now '$renamed'"
xdotool windowactivate --sync "$box" key Return
for _ in $(seq 50); do xwininfo -id "$box" >/dev/null 2>&1 || break; sleep 0.1; done

# Closing the window ends the program.
close_window_and_expect_exit "$win" "$app_pid"

# The end of the session (SIGTERM, as a logout sends it) ends the program, which dies of the
# signal as it would have without the window's handling.
(cd "$work" && LC_ALL=$window_lang exec "$app") >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane\(Quorvane\)$' >/dev/null ||
    fail "the window did not appear again"
kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end with SIGTERM"
status=0
wait "$app_pid" || status=$?
[ "$status" = 143 ] || fail "after SIGTERM the program ended with status $status, not 143"
echo "session end: SIGTERM ended the program (status 143)"
