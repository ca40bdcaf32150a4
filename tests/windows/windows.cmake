# The tests built for Windows (scripts/windows.sh) and run there under wine by
# tests/windows/run_wine_tests.py, against devices the Linux side starts
# (tests/windows/simulator_launcher.py). The same sources as on Linux.
#
# Not built for Windows:
# - Linux-only by nature: the accessibility tests (AT-SPI, Orca), the simulator's own test (a
#   Linux tool, checked with curl), the Debian package and the Ansible road, and tst_ctloptions
#   (it holds the Debian package's manual page and bash completion, the README and the Ansible
#   module to zelkorctl's option table, which is the same code on both);
# - tests that pin POSIX behaviour through POSIX calls of their own: tst_capture and
#   tst_capturefile (file-system user ids, file-size limits, permission bits), tst_ctloutput
#   (pipes and non-blocking descriptors), tst_upgrade (FIFOs as firmware), tst_ftpclient
#   (vsftpd, Linux's TCP options), tst_fleetrollout and tst_zelkorctl (signals, pipes, process
#   groups). zelkorctl.exe's own road under wine is run_wine_tests.py's;
# - tst_ftptransfer: its rows on resets and early closes pin what the system reports of them,
#   and wine reports them otherwise than Windows would (a reset reads as a close; an upload's
#   bytes are taken after the peer has closed).

add_library(zelkor_devicesim STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../support/devicesimulator.h
    ${CMAKE_CURRENT_LIST_DIR}/../support/devicesimulator.cpp)
target_include_directories(zelkor_devicesim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(zelkor_devicesim PUBLIC zelkor_device Qt6::Test Qt6::Network)
target_compile_definitions(zelkor_devicesim PRIVATE
    ZELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELKOR_PYTHON="${PYTHON3_SYSTEM}")

add_library(zelkor_scriptedftp STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../support/scriptedftpserver.h
    ${CMAKE_CURRENT_LIST_DIR}/../support/scriptedftpserver.cpp)
target_include_directories(zelkor_scriptedftp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(zelkor_scriptedftp PUBLIC Qt6::Network ws2_32)

# The device layer.
zelkor_add_test(tst_devicerules LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/../tst_devicerules.cpp)
zelkor_add_test(tst_sha256 LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/../tst_sha256.cpp)
zelkor_add_test(tst_upgradedialogue LINK zelkor_device
    ${CMAKE_CURRENT_LIST_DIR}/../tst_upgradedialogue.cpp)
zelkor_add_test(tst_probediagnosis LINK zelkor_device
    ${CMAKE_CURRENT_LIST_DIR}/../tst_probediagnosis.cpp)
zelkor_add_test(tst_ftpreplyparser LINK zelkor_ftp
    ${CMAKE_CURRENT_LIST_DIR}/../tst_ftpreplyparser.cpp)
zelkor_add_test(tst_ftpcommandqueue LINK zelkor_ftp
    ${CMAKE_CURRENT_LIST_DIR}/../tst_ftpcommandqueue.cpp)
zelkor_add_test(tst_devicesession LINK zelkor_device
    ${CMAKE_CURRENT_LIST_DIR}/../tst_devicesession.cpp)
target_link_libraries(tst_devicesession PRIVATE zelkor_devicesim zelkor_scriptedftp)
zelkor_add_test(tst_deviceendpoint LINK zelkor_device
    ${CMAKE_CURRENT_LIST_DIR}/../tst_deviceendpoint.cpp)
target_compile_definitions(tst_deviceendpoint PRIVATE
    ZELKOR_PROGRAM="$<TARGET_FILE:zelkor-upgrade>")
add_dependencies(tst_deviceendpoint zelkor-upgrade)

# The window, on the offscreen platform.
zelkor_add_test(tst_items LINK zelkor ${CMAKE_CURRENT_LIST_DIR}/../tst_items.cpp)
zelkor_add_test(tst_painting LINK zelkor ${CMAKE_CURRENT_LIST_DIR}/../tst_painting.cpp)
add_library(zelkor_windowharness STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../support/windowharness.h
    ${CMAKE_CURRENT_LIST_DIR}/../support/windowharness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../support/dialogrecorder.h
    ${CMAKE_CURRENT_LIST_DIR}/../support/dialogrecorder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../support/mainwindowprobe.h)
target_include_directories(zelkor_windowharness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(zelkor_windowharness PUBLIC zelkor zelkor_devicesim Qt6::Test)
foreach(flow tst_mainwindow tst_faultmatrix)
    zelkor_add_test(${flow} LINK zelkor ${CMAKE_CURRENT_LIST_DIR}/../${flow}.cpp)
    target_link_libraries(${flow} PRIVATE zelkor_windowharness)
endforeach()
