# The device simulator's fixture: tests that need a device link it with
#   target_link_libraries(<test> PRIVATE zelkor_devicesim)
# and include "support/devicesimulator.h".
add_library(zelkor_devicesim STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/devicesimulator.h
    ${CMAKE_CURRENT_LIST_DIR}/support/devicesimulator.cpp)
target_include_directories(zelkor_devicesim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zelkor_devicesim PUBLIC zelkor_device Qt6::Test)
target_compile_definitions(zelkor_devicesim PRIVATE
    ZELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELKOR_PYTHON="${PYTHON3_SYSTEM}")

# The simulator itself, checked from outside with curl, since it stands in for the device in the
# client and window tests.
find_program(CURL_EXECUTABLE curl)
if(CURL_EXECUTABLE AND PYTHON3_SYSTEM)
    zelkor_add_test(tst_devicesimulator LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_devicesimulator.cpp)
    target_link_libraries(tst_devicesimulator PRIVATE zelkor_devicesim Qt6::Network)
    target_compile_definitions(tst_devicesimulator PRIVATE ZELKOR_CURL="${CURL_EXECUTABLE}")
endif()
