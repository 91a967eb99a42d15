#!/usr/bin/env bash
# A display for the Win32 window tests under Wine: Wine 8 makes no window without a graphics
# driver, and its X11 driver needs an X display. When DISPLAY is unset, one Xvfb serves the whole
# test run (one display keeps Wine's desktop process, which every program of the prefix shares,
# alive for all of them).
#
#   display.sh start STATE          starts Xvfb on a free display, unless DISPLAY is set
#   display.sh stop STATE           ends the Xvfb that start began, and the prefix's Wine session
#                                   (once no test program of the prefix runs)
#   display.sh run STATE COMMAND…   runs COMMAND on that display (or on DISPLAY)
#
# Needs the Debian package xvfb when DISPLAY is unset.
set -euo pipefail
action=$1
state=$2
shift 2

case $action in
    start)
        rm -f "$state"
        [ -n "${DISPLAY:-}" ] && exit 0
        if ! command -v Xvfb >/dev/null; then
            echo "display.sh: no DISPLAY and no Xvfb (Debian package xvfb): Wine cannot make" \
                "the windows these tests need" >&2
            exit 1
        fi
        number_file=$(mktemp)
        setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" \
            </dev/null >"$state.log" 2>&1 &
        pid=$!
        for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
        if [ ! -s "$number_file" ]; then
            kill "$pid" 2>/dev/null || true
            echo "display.sh: Xvfb did not start: $(cat "$state.log")" >&2
            exit 1
        fi
        printf 'DISPLAY=:%s\nPID=%s\n' "$(head -n1 "$number_file")" "$pid" >"$state"
        rm -f "$number_file"
        echo "display.sh: Xvfb on :$(head -n1 "$state" | cut -d: -f2)"
        ;;
    stop)
        [ -f "$state" ] || exit 0
        # The prefix's Wine server keeps the display it first drew on: once that display is
        # gone, every later program of the prefix waits seconds for it. So the Wine session ends
        # with the display, once no test program of the prefix runs any more.
        prefix=${WINEPREFIX:-$HOME/.wine}
        for _ in $(seq 600); do
            running=0
            for environ in /proc/[0-9]*/environ; do
                dir=${environ%/environ}
                grep -qs '_test\.exe' "$dir/cmdline" || continue
                tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
                running=1
                break
            done
            [ "$running" = 0 ] && break
            sleep 0.5
        done
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
        pid=$(sed -n 's/^PID=//p' "$state")
        kill "$pid" 2>/dev/null || true
        rm -f "$state" "$state.log"
        ;;
    run)
        if [ -z "${DISPLAY:-}" ] && [ -f "$state" ]; then
            export DISPLAY=$(sed -n 's/^DISPLAY=//p' "$state")
        fi
        exec "$@"
        ;;
    *)
        echo "usage: display.sh start|stop|run STATE [COMMAND...]" >&2
        exit 2
        ;;
esac
