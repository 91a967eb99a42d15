#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts its window, which needs a graphical
# display: an X display (DISPLAY) or a Wayland one (WAYLAND_DISPLAY), or a Qt platform chosen
# by QT_QPA_PLATFORM (offscreen, say). Without any of them it says so and stops before the build,
# where Qt would abort the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'TEXT'
run.sh: 没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口。
请在桌面会话中运行，或通过 ssh -X 连接；命令行 build/cli/quorvane-cli 不需要显示。
run.sh: there is no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
window cannot open. Run it in a desktop session, or over ssh -X; the command line
build/cli/quorvane-cli needs no display.
TEXT
    exit 1
fi
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
exec build/app/quorvane "$@"
