# The fixtures tests share, each compiled once as a small static library. Each links only what
# it needs, so that linking one keeps a test within its layer.

# The device simulator: tests that need a device link zelkor_devicesim and include
# "support/devicesimulator.h".
add_library(zelkor_devicesim STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/devicesimulator.h
    ${CMAKE_CURRENT_LIST_DIR}/support/devicesimulator.cpp)
target_include_directories(zelkor_devicesim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zelkor_devicesim PUBLIC zelkor_device Qt6::Test)
target_compile_definitions(zelkor_devicesim PRIVATE
    ZELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELKOR_PYTHON="${PYTHON3_SYSTEM}")

# The scripted in-process FTP server, for replies no simulator sends. Qt only: the FTP client's
# tests link it beside nothing but the client.
add_library(zelkor_scriptedftp STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.h
    ${CMAKE_CURRENT_LIST_DIR}/support/scriptedftpserver.cpp)
target_include_directories(zelkor_scriptedftp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zelkor_scriptedftp PUBLIC Qt6::Network)

# zelkorctl run as a process, for the console tool's tests (tests/zelkorctl.cmake).
if(TARGET zelkorctl)
    add_library(zelkor_ctlprocess STATIC
        ${CMAKE_CURRENT_LIST_DIR}/support/zelkorctlprocess.h
        ${CMAKE_CURRENT_LIST_DIR}/support/zelkorctlprocess.cpp)
    target_include_directories(zelkor_ctlprocess PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(zelkor_ctlprocess PUBLIC zelkor_devicesim Qt6::Test)
    target_compile_definitions(zelkor_ctlprocess PRIVATE
        ZELKORCTL_PROGRAM="$<TARGET_FILE:zelkorctl>")
    add_dependencies(zelkor_ctlprocess zelkorctl)
endif()
