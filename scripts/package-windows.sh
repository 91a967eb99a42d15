#!/usr/bin/env bash
# Builds the Windows programs for 32-bit (i686) and 64-bit (x86_64) Windows, runs every Windows
# test under Wine, and packages what passed:
#
#   OUTDIR/win32/  OUTDIR/win64/   quorvane.exe (the window), quorvane-cli.exe, README.txt
#                                  (Chinese, then English), licenses/ (every licence text)
#   OUTDIR/quorvane-VERSION-win32.zip, OUTDIR/quorvane-VERSION-win64.zip   the same folders
#
#   scripts/package-windows.sh OUTDIR
#
# The packages are reproducible: no path of the build machine stays in the programs, and every
# time stamp is the last commit's (SOURCE_DATE_EPOCH); scripts/check-reproducible.sh shows it.
# Each program must import only Windows' own DLLs (checked with objdump -p) and start under Wine. The libraries come from scripts/windows-deps.sh (cached in build-windows-deps/); the
# builds are build-win32 and build-win64. It installs what is missing from Debian's packages
# (as root, or through sudo).
#
# Environment:
#   QUORVANE_WINDOWS_ARCHES  the architectures, by default "i686 x86_64"
#   QUORVANE_WINDOWS_TESTS   0 builds and packages without the tests (for
#                            scripts/check-reproducible.sh only); by default 1
#   QUORVANE_JOBS            how many compilers and tests run at once; by default one a core
#   WINEPREFIX               a Wine prefix to use and keep (its programs are ended at the end);
#                            by default one of this run's own, removed at the end. A prefix that
#                            does not exist yet is made.
set -euo pipefail
[ $# -eq 1 ] || {
    echo "usage: scripts/package-windows.sh OUTDIR" >&2
    exit 2
}
outdir=$1
cd "$(dirname "$0")/.."
top=$(pwd)
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
started=$SECONDS
arches=${QUORVANE_WINDOWS_ARCHES:-i686 x86_64}
run_tests=${QUORVANE_WINDOWS_TESTS:-1}
build_tests=ON
[ "$run_tests" = 1 ] || build_tests=OFF
jobs=${QUORVANE_JOBS:-$(nproc)}
version=$(sed -n 's/^project(Quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# shellcheck source=packages.sh
source scripts/packages.sh
fail() {
    echo "package-windows.sh: $*" >&2
    exit 1
}
folder_of() {
    case $1 in
        i686) echo win32 ;;
        x86_64) echo win64 ;;
        *) fail "unknown architecture $1 (i686 or x86_64)" ;;
    esac
}
for arch in $arches; do folder_of "$arch" >/dev/null; done
# Every time stamp of the build and the packages is the last commit's: the PE headers' (ld takes
# SOURCE_DATE_EPOCH) and the zip entries'.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        fail "no SOURCE_DATE_EPOCH and no git history to take it from"
fi
export SOURCE_DATE_EPOCH

# The window is winapp/ where that folder exists; without it only the command line is packaged.
with_window=
[ -f winapp/CMakeLists.txt ] && with_window=1

# --- What the build and the tests need, from Debian's packages -----------------------------
# The -posix compilers: the win32 thread model has no std::thread or std::mutex. wine32 runs the
# 32-bit programs, wine64 the 64-bit ones. locales: the Chinese locale that the code-page tests
# run in. zip: the packages, written reproducibly. librsvg2-bin, icoutils and netpbm: the icon.
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64
          googletest cmake ninja-build locales zip librsvg2-bin icoutils netpbm)
# The window's tests run on a display of their own.
[ -z "$with_window" ] || packages+=(xvfb)
install_missing "${packages[@]}"
# Wine names files through the Unix locale, so the Chinese run needs it to exist.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf8'; then
    as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi
echo "--- set-up done after $((SECONDS - started)) s"

# --- Wine ------------------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-package.XXXXXX")
[ -n "${WINEPREFIX:-}" ] || export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to offer
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY  # nothing shows on the user's display
wineboot_pid=
xvfb_pid=
managed_key='HKCU\Software\Wine\X11 Driver'
managed_set=
managed_before=
cleanup() {
    if [ -n "$wineboot_pid" ]; then kill "$wineboot_pid" 2>/dev/null || true; fi
    if [ -n "${testing_pid:-}" ]; then kill "$testing_pid" 2>/dev/null || true; fi
    if [ -n "$managed_set" ] && [ "$WINEPREFIX" != "$work/prefix" ]; then
        if [ -n "$managed_before" ]; then
            wine reg add "$managed_key" /v Managed /t REG_SZ /d "$managed_before" /f
        else
            wine reg delete "$managed_key" /v Managed /f
        fi >/dev/null 2>&1 || true
    fi
    wineserver -k 2>/dev/null || true  # the programs of this prefix, which this run started
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
# The window's tests make windows, and Wine makes none without an X display. Every program of a
# prefix shares one desktop, which keeps the display of the program that started it: so the
# whole run, console tests included, gets one Xvfb of its own.
if [ -n "$with_window" ]; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" \
        </dev/null >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    DISPLAY=":$(head -n1 "$work/display")"
    export DISPLAY
fi
# The first start of a new prefix takes a while; it runs while the libraries and the programs
# are built. Test discovery runs the test programs during the build, so it waits for the prefix.
wineboot_log=$work/wineboot.log
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe,explorer.exe,services.exe=d" \
        wineboot -i >"$wineboot_log" 2>&1 &
    wineboot_pid=$!
fi
# Once the prefix is made, its Wine server stays up until the end (the clean-up ends it): a
# server that comes and goes between the test programs makes each start slow, and the first
# programs of a fresh server have been seen to hang.
wine_up=
wine_ready() {
    [ -z "$wine_up" ] || return 0
    if [ -n "$wineboot_pid" ] && ! wait "$wineboot_pid"; then
        wineboot_pid=
        cat "$wineboot_log" >&2
        fail "the Wine prefix could not be made"
    fi
    wineboot_pid=
    wineserver -w
    wineserver -p
    wine cmd /c exit >/dev/null 2>&1 || true
    # The run's display has no window manager, for which Wine waits up to 2 s each time a window
    # that a manager would look after is hidden (every message box, every closed form): while
    # the run lasts, the prefix lets no manager look after its windows (as tests/winapp/display.sh
    # does on a display of its own), and a prefix of the user's gets its setting back at the end.
    if [ -n "$with_window" ]; then
        managed_before=$(wine reg query "$managed_key" /v Managed 2>/dev/null | tr -d '\r' |
            sed -n 's/.*REG_SZ[[:space:]]*\([^[:space:]]*\).*/\1/p' || true)
        wine reg add "$managed_key" /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 ||
            fail "cannot keep window managers from the prefix's windows"
        managed_set=1
    fi
    wine_up=1
    echo "--- Wine prefix ready after $((SECONDS - started)) s"
}

# --- The libraries -----------------------------------------------------------------------------
deps=${QUORVANE_WINDOWS_DEPS:-$top/build-windows-deps}
# shellcheck disable=SC2086
QUORVANE_WINDOWS_DEPS=$deps scripts/windows-deps.sh $arches

# --- Build and test --------------------------------------------------------------------------
# The tests that depend on the code page run in both on 32-bit Windows and in the Chinese one
# on 64-bit: what a code page changes is the same code on both architectures, and what the
# architecture changes (the sizes of pointers and of size_t, the calling convention) shows in
# either code page.
for arch in $arches; do
    dir=build-$(folder_of "$arch")
    pages="1252;936"
    [ "$arch" = i686 ] || pages=936
    cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli \
        -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake" \
        -DQUORVANE_WINDOWS_DEPS_PREFIX="$deps/$arch" -DCMAKE_BUILD_TYPE=Release \
        -DQUORVANE_BUILD_APP=OFF -DQUORVANE_BUILD_TESTS="$build_tests" \
        -DQUORVANE_TEST_PAGES="$pages" -DQUORVANE_WINDOW_TEST_PAGES="$pages" >/dev/null
done
# One architecture's tests run while the next one builds: the tests leave the processors idle
# much of the time, waiting for Wine and for windows. Only one test run at a time shares the
# display. Wine itself now and then crashes a program on its way out after every test in it
# passed, or hangs one as it starts (each seen once in a few dozen runs): such a run is tried
# again. A test that fails for itself fails every time it runs.
testing_pid=
testing_arch=
finish_tests() {
    [ -n "$testing_pid" ] || return 0
    local status=0
    wait "$testing_pid" || status=$?
    testing_pid=
    cat "$work/tests-$testing_arch.log"
    [ "$status" -eq 0 ] || fail "$testing_arch: tests failed"
}
for arch in $arches; do
    dir=build-$(folder_of "$arch")
    echo "--- $arch: build"
    # The libraries first: they need no Wine (test discovery runs the test programs).
    cmake --build "$dir" -j "$jobs" --target cli
    wine_ready
    cmake --build "$dir" -j "$jobs"
    [ "$run_tests" = 1 ] || continue
    finish_tests
    echo "--- $arch: tests under Wine"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 90 --repeat until-pass:3 \
        >"$work/tests-$arch.log" 2>&1 &
    testing_pid=$!
    testing_arch=$arch
done
finish_tests

# --- Package ---------------------------------------------------------------------------------
# Windows' own DLLs, which every Windows system has; a program that imports anything else does
# not start on a machine that lacks it.
system_dlls=" kernel32.dll user32.dll gdi32.dll comdlg32.dll comctl32.dll shell32.dll advapi32.dll"
system_dlls+=" msvcrt.dll ole32.dll oleaut32.dll shlwapi.dll uxtheme.dll "
check_imports() {
    local objdump=$1 program=$2 dll imports=() bad=()
    while read -r dll; do
        imports+=("$dll")
        [[ $system_dlls == *" ${dll,,} "* ]] || bad+=("$dll")
    done < <("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p')
    [ ${#imports[@]} -gt 0 ] || fail "objdump found no imports in $program"
    [ ${#bad[@]} -eq 0 ] || fail "$program imports ${bad[*]}, which are not Windows' own DLLs"
    echo "    $(basename "$program") imports ${imports[*]}"
}

for arch in $arches; do
    folder=$(folder_of "$arch")
    dir=build-$folder
    triplet=$arch-w64-mingw32
    pkg=$outdir/$folder
    rm -rf "$pkg" "$outdir/quorvane-$version-$folder.zip"
    mkdir -p "$pkg"
    programs=(quorvane-cli.exe)
    [ -z "$with_window" ] || programs=(quorvane.exe quorvane-cli.exe)
    for program in "${programs[@]}"; do
        built=$(find "$dir" -name "$program" -not -path "*/CMakeFiles/*" | head -n 1)
        [ -n "$built" ] || fail "$dir holds no $program"
        "$triplet-strip" -o "$pkg/$program" "$built"
        check_imports "$triplet-objdump" "$pkg/$program"
    done
    # The packaged command line starts on its own, from its folder, under Wine.
    (cd "$pkg" && wine quorvane-cli.exe --help >/dev/null) ||
        fail "$folder/quorvane-cli.exe does not start under Wine"

    bits=${folder#win}
    # The licence texts: the project's and every library's that the programs link, and each
    # licence that those texts name by its place on a Debian system (/usr/share/common-licenses/,
    # which a Windows user does not have): it goes beside them, and the texts name that file.
    # Notepad shows them right: CR LF line ends, and a byte-order mark before UTF-8 beyond ASCII.
    mkdir -p "$pkg/licenses"
    install -m 644 LICENSE "$pkg/licenses/Quorvane.txt"
    install -m 644 "$deps/$arch/licenses/"*.txt "$pkg/licenses/"
    named=$(grep -oh '/usr/share/common-licenses/[A-Za-z0-9.-]*[A-Za-z0-9]' "$pkg"/licenses/*.txt |
        sort -u)
    for reference in $named; do
        name=${reference##*/}
        [ -f "$reference" ] || fail "$reference, which a licence text names, is not on this machine"
        install -m 644 "$reference" "$pkg/licenses/$name.txt"
    done
    for text in "$pkg"/licenses/*.txt; do
        sed -i -e 's|/usr/share/common-licenses/\([A-Za-z0-9.-]*[A-Za-z0-9]\)|\1.txt (in this folder)|g' \
            -e 's/\r$//' -e 's/$/\r/' "$text"
        if LC_ALL=C grep -q '[^[:print:][:space:]]' "$text" &&
            [ "$(head -c3 "$text" | od -An -tx1 | tr -d ' ')" != efbbbf ]; then
            sed -i '1s/^/\xef\xbb\xbf/' "$text"
        fi
    done
    # README.txt: Chinese first, then English; UTF-8 with a byte-order mark and CR LF line ends,
    # so that Notepad shows it right.
    {
        printf '\xef\xbb\xbf'
        cat <<EOF
Quorvane $version（${bits} 位 Windows）

Quorvane 修改您在局域网中建立的游戏在列表里显示的名称：游戏补丁档案 War3Patch.MPQ 中
UI\\framedef\\globalstrings.fdf 的 GAMENAME 一行。档案要么改好，其余内容一字不变；要么
原样保留，一个字节也不变。

EOF
        if [ -n "$with_window" ]; then
            cat <<'EOF'
quorvane.exe       窗口程序：点“浏览”选择 War3Patch.MPQ，输入新名称，点“确定”。
EOF
        fi
        cat <<'EOF'
quorvane-cli.exe   命令行程序：
    quorvane-cli set War3Patch.MPQ                    改为默认名称“当地局域网内的游戏 (%s)”
    quorvane-cli set War3Patch.MPQ "我的局域网游戏 (%s)"
    quorvane-cli show War3Patch.MPQ                   显示当前名称
    quorvane-cli --help
  退出码：0 完成，1 输入被拒绝，2 出错（输出无法写出也算出错）。在控制台窗口中文字直接以
  Unicode 显示；输出被重定向到文件或管道时为 UTF-8 编码。按 Ctrl+C、Ctrl+Break、关闭控制台窗口、注销或关机
  时，修改要么完成，要么撤销，临时文件都会删除。

两个程序各是一个文件，只需要 Windows 自带的 DLL，无需安装。以调用者的权限运行（asInvoker：
不要求管理员权限，也不会把写入重定向到 VirtualStore），支持高 DPI 显示。由本项目的源代码用
Debian 的 mingw-w64 编译，在 Wine 下测试（未在真正的 Windows 上测试），代码页 1252 和 936。
许可证：Quorvane 采用 MIT 许可证；所含各库的许可证全文见 licenses 文件夹。所含的库：
EOF
        sed 's/^/    /' "$deps/$arch/VERSIONS"
        cat <<EOF

----------------------------------------------------------------------------------------

Quorvane $version for $bits-bit Windows

Quorvane changes the text under which the games you host on the local network are
listed: the GAMENAME line of UI\\framedef\\globalstrings.fdf inside the game's patch
archive War3Patch.MPQ. The archive is either renamed, with every other entry unchanged,
or left byte for byte as it was.

EOF
        if [ -n "$with_window" ]; then
            cat <<'EOF'
quorvane.exe       the window: pick War3Patch.MPQ with 浏览 (Browse), type the new name,
                   click 确定 (OK).
EOF
        fi
        cat <<'EOF'
quorvane-cli.exe   the command line:
    quorvane-cli set War3Patch.MPQ                    the default name "当地局域网内的游戏 (%s)"
    quorvane-cli set War3Patch.MPQ "我的局域网游戏 (%s)"
    quorvane-cli show War3Patch.MPQ                   prints the current name
    quorvane-cli --help
  Exit status 0 means done, 1 that the input was refused, 2 an error (output that could
  not be written included). On a console window the texts show as Unicode; redirected to a
  file or a pipe they are written in UTF-8.
  Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting down finish or
  undo the update, and the temporary file is removed.

Each program is one file and needs only Windows' own DLLs; nothing is installed. They run
with the rights of the user who starts them (asInvoker: no elevation, no writes redirected
to the VirtualStore) and are DPI-aware. Built from the project's sources with Debian's
mingw-w64 and tested under Wine (not on real Windows), in code pages 1252 and 936.
Licences: Quorvane is under the MIT License; the folder licenses holds the full licence
text of every library inside:
EOF
        sed 's/^/    /' "$deps/$arch/VERSIONS"
    } | sed 's/$/\r/' >"$pkg/README.txt"

    # A reproducible zip: every entry dated to the last commit (in UTC, as zip stores local
    # times), in a fixed order, with fixed modes, and without the extra fields that would hold
    # the files' other times and owners (zip -X).
    find "$pkg" -type d -exec chmod 755 {} +
    find "$pkg" -type f -exec chmod 644 {} +
    chmod 755 "$pkg"/*.exe
    find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$outdir" && find "$folder" -type f -print | LC_ALL=C sort |
        TZ=UTC zip -q -X -D "quorvane-$version-$folder.zip" -@)
    echo "--- $arch: packaged $pkg and $outdir/quorvane-$version-$folder.zip"
done
if [ -z "$with_window" ]; then
    echo "--- the window (winapp/) is not in this tree: only quorvane-cli.exe was packaged"
fi
echo "--- Windows packages done after $((SECONDS - started)) s"
