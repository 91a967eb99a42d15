# Archives from the wild, hostile input and real faults (robust_test.cpp).
quorvane_test(robust_test robust_test.cpp)
target_link_libraries(robust_test PRIVATE rename archive process testsupport)
target_compile_definitions(robust_test PRIVATE QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Stops and races around an update: signals, a path swapped for a FIFO, readers meanwhile, copies
# left between link and rename, a failed folder flush (stops_test.cpp).
quorvane_test(stops_test stops_test.cpp)
target_link_libraries(stops_test PRIVATE cli archive process testsupport ${CMAKE_DL_LIBS})
