# The simulator itself, checked from outside with curl, since it stands in for the device in the
# client and window tests.
find_program(CURL_EXECUTABLE curl)
if(CURL_EXECUTABLE AND PYTHON3_SYSTEM)
    zelkor_add_test(tst_devicesimulator LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_devicesimulator.cpp)
    target_link_libraries(tst_devicesimulator PRIVATE zelkor_devicesim Qt6::Network)
    target_compile_definitions(tst_devicesimulator PRIVATE ZELKOR_CURL="${CURL_EXECUTABLE}")
endif()
