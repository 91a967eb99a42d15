# Finds StormLib and the libtomcrypt it signs archives with. Defines the imported targets
#   StormLib::StormLib  StormLib, linking what it needs
#   StormLib::TomCrypt  libtomcrypt, linking StormLib::TomMath
#   StormLib::TomMath   libtommath, libtomcrypt's big-number provider
# StormLib leaves libtomcrypt's big-number provider unset on the paths the archive layer uses;
# the archive layer sets it, so it needs libtomcrypt's header and the provider itself.
#
# Two builds of StormLib are found. Debian's libstorm-dev ships a bare header and a shared
# library (no CMake or pkg-config files) that brings its own zlib, bzip2 and libtomcrypt. The
# static StormLib that scripts/windows-deps.sh builds for Windows takes them from the program,
# and the Internet functions of its HTTP stream from the system's wininet.
find_path(StormLib_INCLUDE_DIR NAMES StormLib.h)
find_library(StormLib_LIBRARY NAMES storm StormLib)
find_path(StormLib_TOMCRYPT_INCLUDE_DIR NAMES tomcrypt.h)
find_library(StormLib_TOMCRYPT_LIBRARY NAMES tomcrypt)
find_library(StormLib_TOMMATH_LIBRARY NAMES tommath)
mark_as_advanced(StormLib_INCLUDE_DIR StormLib_LIBRARY StormLib_TOMCRYPT_INCLUDE_DIR
                 StormLib_TOMCRYPT_LIBRARY StormLib_TOMMATH_LIBRARY)

set(StormLib_STATIC OFF)
set(StormLib_static_needs)
if(StormLib_LIBRARY MATCHES "\\${CMAKE_STATIC_LIBRARY_SUFFIX}$")
    set(StormLib_STATIC ON)
    find_package(ZLIB QUIET)
    find_package(BZip2 QUIET)
    set(StormLib_static_needs ZLIB_FOUND BZIP2_FOUND)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(StormLib
    REQUIRED_VARS StormLib_LIBRARY StormLib_INCLUDE_DIR StormLib_TOMCRYPT_INCLUDE_DIR
                  StormLib_TOMCRYPT_LIBRARY StormLib_TOMMATH_LIBRARY ${StormLib_static_needs})

if(StormLib_FOUND AND NOT TARGET StormLib::StormLib)
    add_library(StormLib::TomMath UNKNOWN IMPORTED)
    set_target_properties(StormLib::TomMath PROPERTIES
        IMPORTED_LOCATION "${StormLib_TOMMATH_LIBRARY}")

    add_library(StormLib::TomCrypt UNKNOWN IMPORTED)
    set_target_properties(StormLib::TomCrypt PROPERTIES
        IMPORTED_LOCATION "${StormLib_TOMCRYPT_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${StormLib_TOMCRYPT_INCLUDE_DIR}")
    target_link_libraries(StormLib::TomCrypt INTERFACE StormLib::TomMath)

    add_library(StormLib::StormLib UNKNOWN IMPORTED)
    set_target_properties(StormLib::StormLib PROPERTIES
        IMPORTED_LOCATION "${StormLib_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${StormLib_INCLUDE_DIR}")
    target_link_libraries(StormLib::StormLib INTERFACE StormLib::TomCrypt)
    if(StormLib_STATIC)
        target_link_libraries(StormLib::StormLib INTERFACE ZLIB::ZLIB BZip2::BZip2)
        if(WIN32)
            target_link_libraries(StormLib::StormLib INTERFACE wininet)
        endif()
    endif()
endif()
