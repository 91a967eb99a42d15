# Archives from the wild, hostile input and real faults (robust_test.cpp).
quorvane_test(robust_test robust_test.cpp)
target_link_libraries(robust_test PRIVATE rename archive testsupport)
target_compile_definitions(robust_test PRIVATE QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
