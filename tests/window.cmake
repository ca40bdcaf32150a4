# The window's flows share one harness, built once.
add_library(zelkor_windowharness STATIC
    support/windowharness.h support/windowharness.cpp
    support/dialogrecorder.h support/dialogrecorder.cpp
    support/mainwindowprobe.h)
target_include_directories(zelkor_windowharness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelkor_windowharness PUBLIC zelkor zelkor_devicesim Qt6::Test)

foreach(flow tst_mainwindow tst_upgrade tst_capture tst_faultmatrix)
    zelkor_add_test(${flow} LINK zelkor ${flow}.cpp)
    target_link_libraries(${flow} PRIVATE zelkor_windowharness)
endforeach()
zelkor_add_test(tst_deviceendpoint LINK zelkor_device tst_deviceendpoint.cpp)
target_compile_definitions(tst_deviceendpoint PRIVATE ZELKOR_PROGRAM="$<TARGET_FILE:zelkor-upgrade>")
add_dependencies(tst_deviceendpoint zelkor-upgrade)

# Assistive technology's view of the window: offscreen through Qt, and once under the AT-SPI bus.
include(${CMAKE_CURRENT_LIST_DIR}/accessibility/accessibility.cmake)
