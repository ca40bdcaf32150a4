# The device layer's local files, without a window: only Core and Gui are linked.
zelkor_add_test(tst_capturefile LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_capturefile.cpp)
set_tests_properties(tst_capturefile PROPERTIES TIMEOUT 120)

# SHA-256 and the reader that hashes an upload's bytes as they go out.
zelkor_add_test(tst_sha256 LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_sha256.cpp)
set_tests_properties(tst_sha256 PROPERTIES TIMEOUT 120)
