# The streaming update against StormLib's own compaction.
quorvane_test(compact_test compact_test.cpp)
target_link_libraries(compact_test PRIVATE archive testsupport StormLib::StormLib)
