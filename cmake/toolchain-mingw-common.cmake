# What the two Windows toolchains share; each sets CMAKE_SYSTEM_PROCESSOR and includes this.
# Cross-build for Windows with Debian's mingw-w64 compilers of the posix thread model (the win32
# model has no std::thread or std::mutex). Programs are linked statically, so that they import
# only Windows' own DLLs, and CTest runs them through Wine. Libraries are looked for in the
# compilers' own tree and in the prefix that scripts/windows-deps.sh builds (StormLib, bzip2,
# libtomcrypt, libtommath).
set(CMAKE_SYSTEM_NAME Windows)
set(QUORVANE_MINGW_TRIPLET ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVANE_MINGW_TRIPLET}-windres)

get_filename_component(QUORVANE_WINDOWS_DEPS_DEFAULT
    "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/${CMAKE_SYSTEM_PROCESSOR}" ABSOLUTE)
set(QUORVANE_WINDOWS_DEPS_PREFIX "${QUORVANE_WINDOWS_DEPS_DEFAULT}"
    CACHE PATH "The prefix of the Windows libraries (scripts/windows-deps.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANE_MINGW_TRIPLET} ${QUORVANE_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# No path of the build machine in the programs (__FILE__ in assertions): the sources and the build
# folder are named relative to themselves. The PE header's time stamp is SOURCE_DATE_EPOCH when
# that is set (scripts/package-windows.sh sets it to the last commit's time), as ld takes it.
get_filename_component(QUORVANE_SOURCE_TOP "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${QUORVANE_SOURCE_TOP}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

find_program(QUORVANE_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE})
