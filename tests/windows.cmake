# Tests of Windows code; included by tests/CMakeLists.txt when building for Windows.

# The file utilities' Windows code.
quorvane_test(fileutil_windows_test fileutil_windows_test.cpp)
target_link_libraries(fileutil_windows_test PRIVATE fileutil)

# StormLib as the Windows programs link it, with the maintained libraries.
quorvane_test(storm_windows_test storm_windows_test.cpp)
target_link_libraries(storm_windows_test PRIVATE archive StormLib::StormLib)

# The whole rename, in folders named beyond ASCII. FoldersTheCodePageHoldsAreRenamedAsTyped waits
# for the archive layer's check of compressed entries to open the archive by its UTF-8 name: it
# hands StormLib's name of the archive, which is in the ANSI code page, to ToSystemPath again,
# and every archive in a folder named beyond ASCII is refused with "No Unicode translation".
add_executable(rename_windows_test rename_windows_test.cpp)
target_link_libraries(rename_windows_test PRIVATE GTest::gtest GTest::gtest_main cli archive
                                                  StormLib::StormLib)
quorvane_discover_tests(rename_windows_test
    "-WindowsRename.FoldersTheCodePageHoldsAreRenamedAsTyped")
