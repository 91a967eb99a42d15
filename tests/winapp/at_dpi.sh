#!/usr/bin/env bash
# Runs a window test program under Wine at another DPI: sets the prefix's LogPixels, which Wine
# takes as the screen's DPI for the programs it starts, runs the command with
# QUORVANE_EXPECT_DPI naming that DPI, and puts the value back as it was.
#
#   at_dpi.sh DPI WINE COMMAND...
set -euo pipefail
dpi=$1
wine=$2
shift 2
key='HKCU\Control Panel\Desktop'
old=$("$wine" reg query "$key" /v LogPixels 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_DWORD[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p' || true)
restore() {
    if [ -n "$old" ]; then
        "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$((16#$old))" /f
    else
        "$wine" reg delete "$key" /v LogPixels /f
    fi >/dev/null 2>&1 || true
}
trap restore EXIT
"$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
QUORVANE_EXPECT_DPI=$dpi "$@"
