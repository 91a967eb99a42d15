# The program's icon at every size, made at build time by Debian's tools from the two pictures in
# form/: quorvane.xpm, the 32 x 32, 16-colour picture the window shows, is the 32-pixel image;
# quorvane.svg, the same picture drawn as vector shapes, gives every other size (rsvg-convert,
# from librsvg2-bin). icotool (icoutils) writes the Windows icon file; xpmtoppm and pnmtopng
# (netpbm) turn the XPM picture into a PNG file, unchanged.
#
#   quorvane_hicolor_icons(DIR)    DIR/SIZExSIZE/apps/quorvane.png for each of QUORVANE_HICOLOR_SIZES
#                                  and DIR/scalable/apps/quorvane.svg, built by the target
#                                  quorvane_icons
#   quorvane_windows_icon(FILE)    FILE, an icon file with an image of each of
#                                  QUORVANE_WINDOWS_ICON_SIZES (256 as PNG, as Windows stores it)
#
# Each adds a test (scripts/check-icons.sh) that the sizes are there and the 32 is the picture.
set(QUORVANE_ICON_SVG ${PROJECT_SOURCE_DIR}/form/quorvane.svg)
set(QUORVANE_ICON_XPM ${PROJECT_SOURCE_DIR}/form/quorvane.xpm)
set(QUORVANE_HICOLOR_SIZES 16 22 24 32 48 64 128 256)
set(QUORVANE_WINDOWS_ICON_SIZES 16 20 24 32 40 48 64 256)

find_program(QUORVANE_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QUORVANE_XPMTOPPM xpmtoppm REQUIRED)
find_program(QUORVANE_PNMTOPNG pnmtopng REQUIRED)

# OUT, the PNG image of the icon at SIZE pixels: the XPM picture itself at 32, the drawing else.
function(quorvane_icon_png size out)
    get_filename_component(dir ${out} DIRECTORY)
    if(size EQUAL 32)
        # xpmtoppm reads an XPM file as the X tools write it: the C++ declaration and the comment
        # of ours go first, and the picture's lines stay as they are.
        set(work ${CMAKE_BINARY_DIR}/icon-picture)
        set(plain ${work}/quorvane.xpm)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir} ${work}
            COMMAND sed -e "2,/\\*\\//{/\\/\\*/,/\\*\\//d}"
                -e "s/^static const char\\* const \\([a-z_]*\\)\\[\\] = {/static char * \\1[] = {/"
                -e "s/^ *//" ${QUORVANE_ICON_XPM} > ${plain}
            COMMAND ${QUORVANE_XPMTOPPM} --alphaout=${work}/alpha.pgm ${plain} > ${work}/colour.ppm
            COMMAND ${QUORVANE_PNMTOPNG} -alpha=${work}/alpha.pgm ${work}/colour.ppm > ${out}
            DEPENDS ${QUORVANE_ICON_XPM}
            COMMENT "Writing the icon's 32-pixel picture"
            VERBATIM)
    else()
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${QUORVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${out} ${QUORVANE_ICON_SVG}
            DEPENDS ${QUORVANE_ICON_SVG}
            COMMENT "Drawing the icon at ${size} pixels"
            VERBATIM)
    endif()
endfunction()

function(quorvane_hicolor_icons dir)
    set(files)
    foreach(size ${QUORVANE_HICOLOR_SIZES})
        set(png ${dir}/${size}x${size}/apps/quorvane.png)
        quorvane_icon_png(${size} ${png})
        list(APPEND files ${png})
    endforeach()
    set(svg ${dir}/scalable/apps/quorvane.svg)
    add_custom_command(OUTPUT ${svg}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/scalable/apps
        COMMAND ${CMAKE_COMMAND} -E copy ${QUORVANE_ICON_SVG} ${svg}
        DEPENDS ${QUORVANE_ICON_SVG}
        VERBATIM)
    add_custom_target(quorvane_icons ALL DEPENDS ${files} ${svg})
    if(QUORVANE_BUILD_TESTS)
        add_test(NAME IconThemeSizes COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-icons.sh hicolor
            ${dir} ${QUORVANE_HICOLOR_SIZES})
    endif()
endfunction()

function(quorvane_windows_icon file)
    find_program(QUORVANE_ICOTOOL icotool REQUIRED)
    get_filename_component(dir ${file} DIRECTORY)
    set(images)
    set(arguments)
    foreach(size ${QUORVANE_WINDOWS_ICON_SIZES})
        set(png ${dir}/icon/${size}.png)
        quorvane_icon_png(${size} ${png})
        list(APPEND images ${png})
        if(size EQUAL 256)
            list(APPEND arguments --raw=${png})
        elseif(size EQUAL 32)
            # The picture's own 16 colours.
            list(APPEND arguments --bit-depth=4 ${png})
        else()
            list(APPEND arguments --bit-depth=32 ${png})
        endif()
    endforeach()
    add_custom_command(OUTPUT ${file}
        COMMAND ${QUORVANE_ICOTOOL} --create --output=${file} ${arguments}
        DEPENDS ${images}
        COMMENT "Writing the icon file"
        VERBATIM)
    if(QUORVANE_BUILD_TESTS)
        add_test(NAME IconFileSizes COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-icons.sh ico
            ${file} ${QUORVANE_WINDOWS_ICON_SIZES})
    endif()
endfunction()
