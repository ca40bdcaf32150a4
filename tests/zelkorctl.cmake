# The console tool as a process, against the device simulator and, for replies no simulator
# sends, the scripted in-process server.
if(PYTHON3_SYSTEM)
    zelkor_add_test(tst_zelkorctl LINK zelkor_ctl ${CMAKE_CURRENT_LIST_DIR}/tst_zelkorctl.cpp
        ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.h
        ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.cpp)
    target_link_libraries(tst_zelkorctl PRIVATE zelkor_devicesim Qt6::Network)
    target_compile_definitions(tst_zelkorctl PRIVATE
        ZELKORCTL_PROGRAM="$<TARGET_FILE:zelkorctl>"
        ZELKOR_VERSION="${PROJECT_VERSION}")
    add_dependencies(tst_zelkorctl zelkorctl)
endif()
