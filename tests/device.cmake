# The device layer without any window: the session against the device simulator and the
# scripted in-process server. It links no Widgets, as the console companions do not.
add_executable(tst_devicesession
    ${CMAKE_CURRENT_LIST_DIR}/tst_devicesession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.h
    ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.cpp)
target_include_directories(tst_devicesession PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tst_devicesession PRIVATE zelkor_device zelkor_devicesim Qt6::Network
                                                Qt6::Test)
add_test(NAME tst_devicesession COMMAND tst_devicesession)
set_tests_properties(tst_devicesession PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZELKOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT 300)

# The device's rules alone: replies, whole uploads and frames, remote names. No I/O.
add_executable(tst_devicerules ${CMAKE_CURRENT_LIST_DIR}/tst_devicerules.cpp)
target_include_directories(tst_devicerules PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tst_devicerules PRIVATE zelkor_device Qt6::Test)
add_test(NAME tst_devicerules COMMAND tst_devicerules)
set_tests_properties(tst_devicerules PROPERTIES TIMEOUT 60)
