# The FTP client and its reply parser. The client's tests start their own servers on loopback:
# the device simulator, vsftpd when it is installed, and in-process scripted servers.
zelkor_add_test(tst_ftpreplyparser ${CMAKE_CURRENT_LIST_DIR}/tst_ftpreplyparser.cpp)
