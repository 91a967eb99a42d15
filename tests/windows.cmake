# Tests of Windows code; included by tests/CMakeLists.txt when building for Windows.

# The file utilities' Windows code.
quorvane_test(fileutil_windows_test fileutil_windows_test.cpp)
target_link_libraries(fileutil_windows_test PRIVATE fileutil)

# StormLib as the Windows programs link it, with the maintained libraries.
quorvane_test(storm_windows_test storm_windows_test.cpp)
target_link_libraries(storm_windows_test PRIVATE archive StormLib::StormLib)
