#!/usr/bin/env bash
# End-to-end test of the Windows window (quorvane.exe) under Wine, as a user drives it: on a
# display of its own (Xvfb with the openbox window manager), in a Wine prefix of its own, in the
# Chinese locale (zh_CN.UTF-8, code page 936) the tool is made for. It finds the window by its
# caption, checks its 417 x 171 client area (scaled at another DPI), pastes a test archive's path
# into the path box in double quotes (as Explorer's "copy as path" gives it), pastes a new name
# into the name box, clicks OK, finds the message box and presses Enter, checks that the archive
# was renamed, closes the window and checks that the program ended. Then it starts the program
# again with the archive's path on its command line (as for a file dropped onto the program),
# clicks OK, which renames the archive to the default name, presses Enter, and Enter once more,
# which presses OK again (the box gave the focus back to it), and ends the Wine session under
# it, which must end the program too.
# Everything it started is stopped, and its prefix and files removed, at the end.
#
# Usage: scripts/wine-window-test.sh QUORVANE_EXE [SCREENSHOT.png]
#   QUORVANE_EXE    the Windows window, e.g. build-win32/winapp/quorvane.exe
#   SCREENSHOT.png  if given, a picture of the filled-in window, taken before OK
#   QUORVANE_CLI    the Linux quorvane-cli that reads the name back (default
#                   build/cli/quorvane-cli)
#   QUORVANE_WINE_DPI  the screen's DPI in the prefix (LogPixels), by default 96; the client
#                   area and the places clicked are then the design's scaled as MulDiv rounds
#                   (626 x 257 at 144 DPI). Several, separated by spaces ("96 144"), run the
#                   whole test at each in turn, in the one prefix and on the one display.
#
# It installs nothing. It needs these Debian packages: wine wine32:i386 (for a 32-bit
# quorvane.exe; wine64 for a 64-bit one) xvfb openbox xdotool x11-utils xclip smpq locales
# fonts-wqy-zenhei imagemagick, and the zh_CN.UTF-8 locale (localedef -i zh_CN -f UTF-8
# zh_CN.UTF-8).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "wine-window-test.sh: $*" >&2
    exit 1
}

[ $# -ge 1 ] || fail "usage: scripts/wine-window-test.sh QUORVANE_EXE [SCREENSHOT.png]"
exe=$(realpath "$1")
screenshot=${2:-}
cli=$(realpath "${QUORVANE_CLI:-build/cli/quorvane-cli}" 2>/dev/null || true)
[ -f "$exe" ] || fail "no program at $1"
[ -x "$cli" ] || fail "no quorvane-cli at ${QUORVANE_CLI:-build/cli/quorvane-cli} (build the Linux tool first)"

missing=()
for tool in wine wineboot wineserver winepath Xvfb openbox xdotool xprop xwininfo xclip smpq \
    import convert; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || fail "${missing[*]} not found. On Debian: apt-get install wine" \
    "wine32:i386 wine64 xvfb openbox xdotool x11-utils xclip smpq locales fonts-wqy-zenhei" \
    "imagemagick"
locale -a 2>/dev/null | grep -qix 'zh_CN\.utf8' ||
    fail "the zh_CN.UTF-8 locale is missing: localedef -i zh_CN -f UTF-8 zh_CN.UTF-8"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine-window.XXXXXX")
pids=()
cleanup() {
    set +e
    # This prefix's Wine server and its programs, then what this script started, newest first.
    WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# --- A display of its own, with a window manager -------------------------------------------
# shellcheck source=xsession.sh
source scripts/xsession.sh
start_display

# --- A Wine prefix of its own, in the Chinese locale ----------------------------------------
export WINEPREFIX="$work/prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to offer
echo "--- making the Wine prefix"
wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -5 "$work/wineboot.log")"
wineserver -w
dpis=${QUORVANE_WINE_DPI:-96}
for dpi in $dpis; do
    [[ $dpi =~ ^[1-9][0-9]*$ ]] || fail "QUORVANE_WINE_DPI is not a list of numbers: $dpis"
done
dpi=96
# A designed size or place at this DPI, rounded as MulDiv rounds.
scaled() { echo $((($1 * dpi + 48) / 96)); }

# --- The test archive -----------------------------------------------------------------------
old='旧的游戏名字 (%s)'
name='我的局域网游戏 (%s)'
mkdir -p "$work/entry/UI/framedef" "$work/Game"
printf '\xef\xbb\xbf// Interface strings\r\nStringList {\r\n    GAMENAME%24s"%s",\r\n}\r\n' \
    '' "$old" >"$work/entry/UI/framedef/globalstrings.fdf"
archive="$work/Game/War3Patch.MPQ"
# A fresh archive holding the old name, for each DPI's run.
make_archive() {
    rm -f "$archive"
    (cd "$work/entry" && smpq -c -q -M 1 "$archive" 'UI/framedef/globalstrings.fdf') ||
        fail "smpq could not make the test archive"
    [ "$("$cli" show "$archive")" = "$old" ] || fail "the test archive does not hold '$old'"
}
make_archive
archive_windows=$(winepath -w "$archive")

# --- The window -------------------------------------------------------------------------------
start_window() {
    (cd "$work" && exec wine "$exe" "$@") >"$work/app.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quorvane\(Quorvane\)$' |
        head -n1) || fail "the window did not appear: $(cat "$work/app.log")"
    sleep 1
}

# Clicks at a point of the window's client area, as a user does. (frame_left, frame_top: where
# the client area begins within the X window.)
frame_left=0
frame_top=0
click() {
    xdotool mousemove --window "$win" $(($(scaled "$1") + frame_left)) \
        $(($(scaled "$2") + frame_top)) click 1
    sleep 0.3
}

# Replaces the text of the box under the point by the clipboard's text: the box takes the
# focus, End and Shift+Home select its text, Ctrl+V pastes over it. (Typing loses Chinese
# characters under Wine, and Wine's edit box has no Ctrl+A.)
paste_into() {
    printf '%s' "$3" >"$work/clipboard"
    # In the foreground (-quiet), so that it is ours to stop; it serves the paste meanwhile.
    xclip -selection clipboard -in -quiet "$work/clipboard" 2>/dev/null &
    local clipboard=$!
    pids+=("$clipboard")
    sleep 0.2
    click "$1" "$2"
    xdotool key End shift+Home ctrl+v
    sleep 0.3
    kill "$clipboard" 2>/dev/null || true
}

# The whole test at the DPI the prefix has now: the window, its client area, a rename typed in,
# and one started with the path on its command line, which the end of the session ends.
run_at_dpi() {
    echo "--- the window"
    start_window
    caption=$(xprop -id "$win" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
    [ "$caption" = "Quorvane(Quorvane)" ] || fail "caption is '$caption'"
    # Wine draws a tool window's frame itself, inside its X window: the client area is the white
    # rectangle within. It is measured on the screen, along a row below the controls and along a
    # column right of them, where the client area is white from edge to edge.
    info=$(xwininfo -id "$win")
    outer_width=$(sed -n 's/^ *Width: //p' <<<"$info")
    outer_height=$(sed -n 's/^ *Height: //p' <<<"$info")
    import -window "$win" "$work/window.png"
    longest_white_run() {
        convert "$work/window.png" -crop "$1" +repage txt:- | awk '
            NR > 1 { if ($3 == "#FFFFFF") { run++; if (run > best) best = run } else run = 0 }
            END { print best + 0 }'
    }
    width=$(longest_white_run "${outer_width}x1+0+$((outer_height - 12))")
    height=$(longest_white_run "1x${outer_height}+$((outer_width - 20))+0")
    [ "$width" = "$(scaled 417)" ] && [ "$height" = "$(scaled 171)" ] ||
        fail "client area is ${width}x$height (window ${outer_width}x$outer_height)"
    echo "window: caption '$caption', client area ${width}x$height at $dpi DPI, with its frame" \
        "${outer_width}x$outer_height"
    frame_left=$(((outer_width - width) / 2))
    frame_top=$((outer_height - height - frame_left))

    # The controls' places within the client area, from the window's design: the middle of the
    # path box, the name box and OK.
    paste_into 188 50 "\"$archive_windows\""
    paste_into 208 90 "$name"
    if [ -n "$screenshot" ]; then
        mkdir -p "$(dirname "$screenshot")"
        import -window "$win" "$screenshot"
        echo "wrote $screenshot"
    fi

    # The message box: captioned with the title, like the application's own window, which holds the
    # taskbar button and has no size of its own.
    find_box() {
        for _ in $(seq 300); do
            for candidate in $(xdotool search --onlyvisible --name '^Quorvane$' 2>/dev/null); do
                box_width=$(xwininfo -id "$candidate" 2>/dev/null | sed -n 's/^ *Width: //p')
                if [ "${box_width:-0}" -gt 50 ]; then
                    echo "$candidate"
                    return 0
                fi
            done
            sleep 0.2
        done
        return 1
    }

    # Clicks OK, checks the message box and that the archive holds $1, and presses Enter, which
    # closes the box and leaves the window.
    ok_and_check() {
        click 208 132
        box=$(find_box) || fail "no message box after OK"
        sleep 0.5
        echo "message box: '$(xdotool getwindowname "$box")'"
        renamed=$("$cli" show "$archive") || fail "the archive cannot be read: $renamed"
        [ "$renamed" = "$1" ] || fail "the archive holds '$renamed', not '$1'"
        echo "renamed: the archive's GAMENAME is now '$renamed'"

        # Enter presses the box's OK; the box goes, the window stays.
        xdotool windowactivate --sync "$box" 2>/dev/null || true
        sleep 0.3
        xdotool key Return
        for _ in $(seq 50); do xwininfo -id "$box" 2>/dev/null | grep -q IsViewable || break; sleep 0.1; done
        xwininfo -id "$box" 2>/dev/null | grep -q IsViewable && fail "Enter did not close the message box"
        xwininfo -id "$win" | grep -q IsViewable || fail "the window went with the message box"
    }
    ok_and_check "$name"

    # Closing the window ends the program.
    close_window_and_expect_exit "$win" "$app_pid"

    # Started with the archive's path on its command line, the window holds it in the path box: OK
    # renames the archive to the name box's default. Then the end of the session ends the program.
    echo "--- the path on the command line, and the end of the session"
    start_window "$archive_windows"
    ok_and_check '当地局域网内的游戏 (%s)'
    # The box gave the focus back to OK: Enter presses it again at once.
    xdotool key Return
    box=$(find_box) || fail "Enter after the message box pressed nothing: OK lost the focus"
    xdotool windowactivate --sync "$box" 2>/dev/null || true
    sleep 0.3
    xdotool key Return
    sleep 0.5
    echo "focus: Enter after the message box pressed OK again"
    wineboot --end-session >"$work/end-session.log" 2>&1 || true
    for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$app_pid" 2>/dev/null && fail "the program did not end with the session"
    wait "$app_pid" || true
    echo "session end: the program ended"
}

for dpi in $dpis; do
    # A session of its own for each DPI: Wine's desktop takes the DPI when it starts.
    wineserver -k 2>/dev/null || true
    wineserver -w
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        >"$work/dpi.log" 2>&1 || fail "cannot set the DPI: $(cat "$work/dpi.log")"
    echo "--- at $dpi DPI"
    make_archive
    run_at_dpi
    screenshot=  # of the first run only
done
echo "wine-window-test.sh: passed"
