# Finds StormLib, which Debian ships as a bare header and shared library without CMake or
# pkg-config files. Defines the imported target StormLib::StormLib.
#
# StormLib calls into libtomcrypt for archive signatures but leaves libtomcrypt's big-number
# provider unset; the archive layer sets it, so the target also carries libtomcrypt and the
# libtommath provider it names.
find_path(StormLib_INCLUDE_DIR NAMES StormLib.h)
find_library(StormLib_LIBRARY NAMES storm StormLib)
find_path(StormLib_TOMCRYPT_INCLUDE_DIR NAMES tomcrypt.h)
find_library(StormLib_TOMCRYPT_LIBRARY NAMES tomcrypt)
find_library(StormLib_TOMMATH_LIBRARY NAMES tommath)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(StormLib
    REQUIRED_VARS StormLib_LIBRARY StormLib_INCLUDE_DIR StormLib_TOMCRYPT_INCLUDE_DIR
                  StormLib_TOMCRYPT_LIBRARY StormLib_TOMMATH_LIBRARY)

if(StormLib_FOUND AND NOT TARGET StormLib::StormLib)
    add_library(StormLib::StormLib UNKNOWN IMPORTED)
    set_target_properties(StormLib::StormLib PROPERTIES
        IMPORTED_LOCATION "${StormLib_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${StormLib_INCLUDE_DIR};${StormLib_TOMCRYPT_INCLUDE_DIR}"
        INTERFACE_LINK_LIBRARIES "${StormLib_TOMCRYPT_LIBRARY};${StormLib_TOMMATH_LIBRARY}")
endif()
mark_as_advanced(StormLib_INCLUDE_DIR StormLib_LIBRARY StormLib_TOMCRYPT_INCLUDE_DIR
                 StormLib_TOMCRYPT_LIBRARY StormLib_TOMMATH_LIBRARY)
