# Tests of Windows code; included by tests/CMakeLists.txt when building for Windows.

# The file utilities' Windows code.
quorvane_test(fileutil_windows_test fileutil_windows_test.cpp)
target_link_libraries(fileutil_windows_test PRIVATE fileutil testsupport)

# StormLib as the Windows programs link it, with the maintained libraries.
quorvane_test(storm_windows_test storm_windows_test.cpp)
target_link_libraries(storm_windows_test PRIVATE archive StormLib::StormLib)

# The whole rename, in folders named beyond ASCII.
add_executable(rename_windows_test rename_windows_test.cpp)
target_link_libraries(rename_windows_test PRIVATE GTest::gtest GTest::gtest_main cli archive
                                                  StormLib::StormLib)
quorvane_discover_tests(rename_windows_test)

# The update where Windows holds files its own way: the game holding the archive, a read-only
# archive, TerminateProcess in the middle.
quorvane_test(archive_windows_test archive_windows_test.cpp)
target_link_libraries(archive_windows_test PRIVATE rename process testsupport)

# The packaged command line on a console of its own and redirected, and the console's events.
add_executable(console_windows_test console_windows_test.cpp)
target_link_libraries(console_windows_test PRIVATE GTest::gtest testsupport shell32)
quorvane_test_program(console_windows_test QUORVANE_CLI_PROGRAM quorvane-cli)
quorvane_discover_tests(console_windows_test)
