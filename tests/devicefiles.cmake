# The device layer's local files, without a window: only Core and Gui are linked.
add_executable(tst_capturefile ${CMAKE_CURRENT_LIST_DIR}/tst_capturefile.cpp)
target_include_directories(tst_capturefile PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tst_capturefile PRIVATE zelkor_device Qt6::Test)
add_test(NAME tst_capturefile COMMAND tst_capturefile)
set_tests_properties(tst_capturefile PROPERTIES TIMEOUT 120)

# SHA-256 and the reader that hashes an upload's bytes as they go out.
add_executable(tst_sha256 ${CMAKE_CURRENT_LIST_DIR}/tst_sha256.cpp)
target_include_directories(tst_sha256 PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tst_sha256 PRIVATE zelkor_device Qt6::Test)
add_test(NAME tst_sha256 COMMAND tst_sha256)
set_tests_properties(tst_sha256 PROPERTIES TIMEOUT 120)
