# The FTP client and its reply parser. The client's tests start their own servers on loopback:
# the device simulator, vsftpd when it is installed, and in-process scripted servers.
zelkor_add_test(tst_ftpreplyparser LINK zelkor_ftp ${CMAKE_CURRENT_LIST_DIR}/tst_ftpreplyparser.cpp)

# The client against the device simulator, vsftpd (its cases skip when it is missing) and the
# scripted in-process server. The simulator fixture brings the device layer, for the device's
# vocabulary only.
zelkor_add_test(tst_ftpclient LINK zelkor_ftp
    ${CMAKE_CURRENT_LIST_DIR}/tst_ftpclient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/pipesource.h
    ${CMAKE_CURRENT_LIST_DIR}/support/vsftpdserver.h
    ${CMAKE_CURRENT_LIST_DIR}/support/vsftpdserver.cpp)
target_include_directories(tst_ftpclient PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The device layer for its upload source, which the client may send straight from the file.
target_link_libraries(tst_ftpclient PRIVATE zelkor_device zelkor_devicesim zelkor_scriptedftp)

# The client's parts on their own: the command queue, and one transfer over a real data
# connection to a server in the test.
zelkor_add_test(tst_ftpcommandqueue LINK zelkor_ftp ${CMAKE_CURRENT_LIST_DIR}/tst_ftpcommandqueue.cpp)
zelkor_add_test(tst_ftptransfer LINK zelkor_ftp
    ${CMAKE_CURRENT_LIST_DIR}/tst_ftptransfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/pipesource.h
    ${CMAKE_CURRENT_LIST_DIR}/support/rawsocketoption.h)
