zelkor_add_test(tst_mainwindow tst_mainwindow.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_upgrade tst_upgrade.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_capture tst_capture.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_faultmatrix tst_faultmatrix.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_deviceendpoint tst_deviceendpoint.cpp)
target_compile_definitions(tst_deviceendpoint PRIVATE ZELKOR_PROGRAM="$<TARGET_FILE:zelkor-upgrade>")
add_dependencies(tst_deviceendpoint zelkor-upgrade)
