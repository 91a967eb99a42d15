# The Windows programs' resources: one application manifest for all (quorvane.manifest), the
# icon, and a version resource from the project's one version number (PROJECT_VERSION).
#
#   quorvane_windows_resources(TARGET FILENAME DESCRIPTION ICON)
#       adds them to the executable TARGET, whose file is FILENAME; ICON is the icon file, which
#       the build writes (the resource is compiled after it)
#   quorvane_windows_manifest(TARGET)
#       adds the manifest alone (the window's test programs, which must run as the program does)
#
# Each is compiled in an object library of the directory that includes this file (where the RC
# language is enabled) and linked into TARGET, which may be defined in another directory.
enable_language(RC)
set(QUORVANE_PACKAGING_WINDOWS ${CMAKE_CURRENT_LIST_DIR})

set(QUORVANE_VERSION_4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
if(NOT "${PROJECT_VERSION_PATCH}" STREQUAL "")
    set(QUORVANE_VERSION_4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
endif()
string(REPLACE "." "," QUORVANE_VERSION_COMMAS "${QUORVANE_VERSION_4}")
set(QUORVANE_MANIFEST ${CMAKE_BINARY_DIR}/packaging/quorvane.manifest)
configure_file(${QUORVANE_PACKAGING_WINDOWS}/quorvane.manifest ${QUORVANE_MANIFEST} @ONLY)

function(quorvane_windows_resources target filename description icon)
    set(QUORVANE_ORIGINAL_FILENAME ${filename})
    get_filename_component(QUORVANE_INTERNAL_NAME ${filename} NAME_WE)
    set(QUORVANE_DESCRIPTION "${description}")
    set(QUORVANE_ICON ${icon})
    set(rc ${CMAKE_BINARY_DIR}/packaging/${QUORVANE_INTERNAL_NAME}.rc)
    configure_file(${QUORVANE_PACKAGING_WINDOWS}/program.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${icon};${QUORVANE_MANIFEST}")
    add_library(${target}_resources OBJECT ${rc})
    target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()

function(quorvane_windows_manifest target)
    set(rc ${CMAKE_BINARY_DIR}/packaging/manifest.rc)
    configure_file(${QUORVANE_PACKAGING_WINDOWS}/manifest.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${QUORVANE_MANIFEST})
    if(NOT TARGET quorvane_manifest)
        add_library(quorvane_manifest OBJECT ${rc})
    endif()
    target_link_libraries(${target} PRIVATE quorvane_manifest)
endfunction()
