# The console tool as a process, against the device simulator and, for replies no simulator
# sends, the scripted in-process server.
# zelkor_add_ctl_test(<name> <sources>...): one such test program, with the shared helpers for
# running the tool (tests/support.cmake).
function(zelkor_add_ctl_test name)
    zelkor_add_test(${name} LINK zelkor_ctl ${ARGN})
    target_link_libraries(${name} PRIVATE zelkor_ctlprocess zelkor_scriptedftp Qt6::Network)
    target_compile_definitions(${name} PRIVATE
        ZELKORCTL_PROGRAM="$<TARGET_FILE:zelkorctl>"
        ZELKOR_VERSION="${PROJECT_VERSION}")
    add_dependencies(${name} zelkorctl)
endfunction()

# The option table against the manual page, the completion, the README and the Ansible module.
zelkor_add_test(tst_ctloptions LINK zelkor_ctl ${CMAKE_CURRENT_LIST_DIR}/tst_ctloptions.cpp)

if(PYTHON3_SYSTEM)
    zelkor_add_ctl_test(tst_zelkorctl ${CMAKE_CURRENT_LIST_DIR}/tst_zelkorctl.cpp)
    zelkor_add_ctl_test(tst_fleetrollout ${CMAKE_CURRENT_LIST_DIR}/tst_fleetrollout.cpp)
    zelkor_add_ctl_test(tst_ctloutput ${CMAKE_CURRENT_LIST_DIR}/tst_ctloutput.cpp)
endif()

# Device names that resolve late or not at all, in a private namespace with its own resolver.
find_program(UNSHARE_EXECUTABLE unshare)
if(PYTHON3_SYSTEM AND UNSHARE_EXECUTABLE)
    add_test(NAME zelkorctl_slow_resolver
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/resolver/run_slow_resolver.py
                --zelkorctl $<TARGET_FILE:zelkorctl>
                --simulator ${PROJECT_SOURCE_DIR}/tools/zelkor_device_sim.py)
    set_tests_properties(zelkorctl_slow_resolver PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
