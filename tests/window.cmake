zelkor_add_test(tst_mainwindow tst_mainwindow.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_upgrade tst_upgrade.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_capture tst_capture.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
zelkor_add_test(tst_faultmatrix tst_faultmatrix.cpp
    support/windowharness.cpp support/devicesimulator.cpp support/dialogrecorder.cpp)
