#!/usr/bin/env bash
# Checks the icons that the build made (packaging/icons.cmake):
#
#   scripts/check-icons.sh hicolor DIR SIZE...   DIR/SIZExSIZE/apps/quorvane.png for each SIZE
#                                                and DIR/scalable/apps/quorvane.svg
#   scripts/check-icons.sh ico FILE SIZE...      FILE holds one image of each SIZE
#
# At 32 pixels the image is the form's picture (form/quorvane.xpm), pixel for pixel and, in the
# icon file, in 16 colours; every other size is drawn from form/quorvane.svg (a drawing shows
# more than the picture's 16 colours at its edges, which the picture enlarged would not).
set -euo pipefail
kind=${1:?usage: scripts/check-icons.sh hicolor DIR SIZE... | ico FILE SIZE...}
where=${2:?}
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "check-icons.sh: $*" >&2
    status=1
}

# The form's picture as a PPM file, as the build reads it.
sed -e '2,/\*\//{/\/\*/,/\*\//d}' \
    -e 's/^static const char\* const \([a-z_]*\)\[\] = {/static char * \1[] = {/' -e 's/^ *//' \
    "$top/form/quorvane.xpm" >"$work/picture.xpm"
xpmtoppm --alphaout="$work/picture-alpha.pbm" "$work/picture.xpm" >"$work/picture.ppm" 2>/dev/null

# Checks the PNG file $1 of $2 pixels.
check_png() {
    local png=$1 size=$2 shown colours
    shown=$(pngtopnm "$png" 2>/dev/null | head -c 20 | sed -n 2p) || true
    [ "$shown" = "$size $size" ] || {
        fail "$png is not $size x $size pixels ($shown)"
        return
    }
    if [ "$size" = 32 ]; then
        pngtopnm "$png" 2>/dev/null | cmp -s - "$work/picture.ppm" ||
            fail "$png is not the form's picture"
        pngtopnm -alpha "$png" 2>/dev/null | pgmtopbm -threshold -value 0.5 2>/dev/null |
            cmp -s - "$work/picture-alpha.pbm" || fail "$png is not transparent where the picture is"
    else
        colours=$(pngtopnm "$png" 2>/dev/null | ppmhist -noheader 2>/dev/null | wc -l)
        [ "$colours" -gt 16 ] || fail "$png shows $colours colours: it is not drawn from the SVG"
    fi
}

case $kind in
    hicolor)
        for size in "$@"; do
            png=$where/${size}x$size/apps/quorvane.png
            [ -f "$png" ] || {
                fail "no $png"
                continue
            }
            check_png "$png" "$size"
        done
        svg=$where/scalable/apps/quorvane.svg
        if [ -f "$svg" ]; then
            rsvg-convert -w 48 -h 48 -o "$work/scalable.png" "$svg" || fail "$svg does not render"
        else
            fail "no $svg"
        fi
        ;;
    ico)
        listed=$(icotool -l "$where")
        (cd "$work" && icotool -x -o "$work" "$where")
        for size in "$@"; do
            line=$(grep -- "--width=$size --height=$size " <<<"$listed") || {
                fail "$where holds no image of $size pixels"
                continue
            }
            [ "$(wc -l <<<"$line")" = 1 ] || fail "$where holds more than one image of $size pixels"
            if [ "$size" = 32 ]; then
                [[ $line == *"--bit-depth=4 "* ]] || fail "$where's 32-pixel image is not in 16 colours"
            fi
            check_png "$(ls "$work"/*_"${size}x${size}x"*.png | head -n1)" "$size"
        done
        [ "$(wc -l <<<"$listed")" = $# ] || fail "$where holds other images: $listed"
        ;;
    *)
        fail "unknown kind $kind (hicolor or ico)"
        ;;
esac
[ "$status" = 0 ] && echo "check-icons.sh: $kind $where: sizes $*, the 32 the form's picture"
exit "$status"
