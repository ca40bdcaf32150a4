zelkor_add_test(tst_mainwindow tst_mainwindow.cpp support/dialogrecorder.cpp)
