# Sourced by the scripts that drive a window on a display of their own. They define `fail`, a
# work folder `$work` and an array `pids` of what they started, which their clean-up ends.

# Starts Xvfb on a free display number and openbox on it, exports DISPLAY, and returns once the
# window manager runs.
start_display() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=":$(head -n1 "$work/display")"
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
}

# Closes window $1 with Alt+F4 and requires the program $2 to end with status 0.
close_window_and_expect_exit() {
    local win=$1 pid=$2 status=0
    xdotool windowactivate --sync "$win" key alt+F4
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end when its window closed"
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "the program ended with status $status"
    echo "closed: the program ended with status 0"
}
