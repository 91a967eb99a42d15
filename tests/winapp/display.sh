#!/usr/bin/env bash
# A display for the Win32 window tests under Wine: Wine 8 makes no window without a graphics
# driver, and its X11 driver needs an X display. When DISPLAY is unset, one Xvfb serves the whole
# test run (one display keeps Wine's desktop process, which every program of the prefix shares,
# alive for all of them).
#
# Xvfb has no window manager, for which Wine waits up to 2 s each time a window that a manager
# would look after is hidden (every message box, every closed form). So while the display lives,
# the prefix lets no manager look after its windows (the X11 driver's Managed setting); stop puts
# the setting back as it was.
#
#   display.sh start STATE [WINE]   starts Xvfb on a free display, unless DISPLAY is set
#   display.sh stop STATE [WINE]    ends the Xvfb that start began, and the prefix's Wine session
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
        number=$(head -n1 "$number_file")
        rm -f "$number_file"
        wine=${1:-wine}
        key='HKCU\Software\Wine\X11 Driver'
        managed=$(DISPLAY=:$number "$wine" reg query "$key" /v Managed 2>/dev/null | tr -d '\r' |
            sed -n 's/.*REG_SZ[[:space:]]*\([^[:space:]]*\).*/\1/p' || true)
        printf 'DISPLAY=:%s\nPID=%s\nMANAGED=%s\n' "$number" "$pid" "$managed" >"$state"
        DISPLAY=:$number "$wine" reg add "$key" /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
        echo "display.sh: Xvfb on :$number"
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
        wine=${1:-wine}
        key='HKCU\Software\Wine\X11 Driver'
        managed=$(sed -n 's/^MANAGED=//p' "$state")
        export DISPLAY=$(sed -n 's/^DISPLAY=//p' "$state")
        if [ -n "$managed" ]; then
            "$wine" reg add "$key" /v Managed /t REG_SZ /d "$managed" /f
        else
            "$wine" reg delete "$key" /v Managed /f
        fi >/dev/null 2>&1 || true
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
        echo "usage: display.sh start|stop STATE [WINE] | run STATE COMMAND..." >&2
        exit 2
        ;;
esac
