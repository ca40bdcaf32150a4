# The device layer without any window: the session against the device simulator and the
# scripted in-process server. It links no Widgets, as the console companions do not.
zelkor_add_test(tst_devicesession LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_devicesession.cpp)
target_link_libraries(tst_devicesession PRIVATE zelkor_devicesim zelkor_scriptedftp)

# The device's rules alone: replies, whole uploads and frames, remote names. No I/O.
zelkor_add_test(tst_devicerules LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_devicerules.cpp)

# The upgrade dialogue alone: event sequences and the actions and outcome they lead to. No I/O.
zelkor_add_test(tst_upgradedialogue LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_upgradedialogue.cpp)

# A probe's diagnosis alone: the step that failed and what the client saw → failure and advice.
zelkor_add_test(tst_probediagnosis LINK zelkor_device ${CMAKE_CURRENT_LIST_DIR}/tst_probediagnosis.cpp)
