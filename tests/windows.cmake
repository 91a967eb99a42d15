# Tests of the file utilities' Windows code; included by tests/CMakeLists.txt when building for
# Windows.
add_executable(fileutil_windows_test fileutil_windows_test.cpp)
target_link_libraries(fileutil_windows_test PRIVATE fileutil GTest::gtest GTest::gtest_main)

if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under Wine the ANSI code page follows the locale: the tests run once in a Western one
    # (code page 1252) and once in the Chinese one the tool is made for (code page 936), which
    # the system must have (zh_CN.UTF-8; Wine names files through it). Each run checks that it
    # got the code page it asked for. (Each property takes one value: a list would be split.)
    foreach(run "C.UTF-8;1252" "zh_CN.UTF-8;936")
        list(GET run 0 locale)
        list(GET run 1 page)
        gtest_discover_tests(fileutil_windows_test TEST_SUFFIX .cp${page} DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300 ENVIRONMENT "LC_ALL=${locale}"
                       ENVIRONMENT_MODIFICATION "QUORVANE_EXPECT_ACP=set:${page}")
    endforeach()
else()
    gtest_discover_tests(fileutil_windows_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
