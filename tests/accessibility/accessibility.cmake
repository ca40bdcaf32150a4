# The window through Qt's accessibility interfaces, as a screen reader sees it. Qt sends
# accessibility events only while a platform bridge is active; on the offscreen platform the test
# switches it on through Qt's private platform API (Debian's qt6-base-private-dev), and without
# those headers the event cases are skipped.
zelkor_add_test(tst_accessibility LINK zelkor ${CMAKE_CURRENT_SOURCE_DIR}/tst_accessibility.cpp)
target_link_libraries(tst_accessibility PRIVATE zelkor_windowharness)
get_target_property(gui_private_dirs Qt6::GuiPrivate INTERFACE_INCLUDE_DIRECTORIES)
set(gui_private_found OFF)
foreach(dir IN LISTS gui_private_dirs)
    if(EXISTS "${dir}/qpa/qplatformaccessibility.h")
        set(gui_private_found ON)
    endif()
endforeach()
if(gui_private_found)
    target_link_libraries(tst_accessibility PRIVATE Qt6::GuiPrivate)
    target_compile_definitions(tst_accessibility PRIVATE ZELKOR_HAVE_QT_GUI_PRIVATE)
endif()

# Once for real: the program under Xvfb with a private session bus and the accessibility bus, read
# and pressed by a client on Debian's python3-pyatspi, as a screen reader would. Added only where
# those tools are installed (the README's test command installs them).
find_program(DBUS_DAEMON_EXECUTABLE dbus-daemon)
find_program(DBUS_SEND_EXECUTABLE dbus-send)
if(EXISTS /usr/bin/Xvfb AND EXISTS /usr/libexec/at-spi-bus-launcher AND DBUS_DAEMON_EXECUTABLE
   AND DBUS_SEND_EXECUTABLE AND EXISTS /usr/lib/python3/dist-packages/pyatspi/__init__.py
   AND PYTHON3_SYSTEM)
    add_test(NAME accessibility_atspi
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_atspi.py
                --program $<TARGET_FILE:zelkor-upgrade>
                --source ${PROJECT_SOURCE_DIR})
    set_tests_properties(accessibility_atspi PROPERTIES TIMEOUT 180 LABELS "accessibility")
endif()

# The keyboard road with Debian's own screen reader: Orca speaking through speech-dispatcher's
# dummy module, its speech read from its debug log. Added only where those are installed (the
# README's test command installs them). It runs in a process namespace of its own: Orca will not
# start beside another Orca of the same user, and the other tests run beside it.
find_program(XDOTOOL_FOR_ORCA xdotool)
find_program(SPEECH_DISPATCHER_EXECUTABLE speech-dispatcher)
find_program(UNSHARE_EXECUTABLE unshare)
if(EXISTS /usr/bin/Xvfb AND EXISTS /usr/libexec/at-spi-bus-launcher AND DBUS_DAEMON_EXECUTABLE
   AND DBUS_SEND_EXECUTABLE AND XDOTOOL_FOR_ORCA AND SPEECH_DISPATCHER_EXECUTABLE
   AND EXISTS /usr/bin/orca AND UNSHARE_EXECUTABLE AND PYTHON3_SYSTEM)
    add_test(NAME accessibility_orca
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/own_pid_namespace.sh
                /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_orca.py
                --program $<TARGET_FILE:zelkor-upgrade>
                --source ${PROJECT_SOURCE_DIR})
    set_tests_properties(accessibility_orca PROPERTIES TIMEOUT 300 LABELS "accessibility")
    # The same road on a desktop with a window manager (openbox), keys going wherever it has put
    # the focus, the file dialog closed again and again; skipped where openbox is missing. Its own
    # process namespace too, for the same reason.
    add_test(NAME accessibility_orca_wm
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/own_pid_namespace.sh
                /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_orca.py
                --program $<TARGET_FILE:zelkor-upgrade>
                --source ${PROJECT_SOURCE_DIR} --window-manager)
    set_tests_properties(accessibility_orca_wm PROPERTIES TIMEOUT 420 LABELS "accessibility"
                         SKIP_RETURN_CODE 77)
endif()

# The window with the keyboard alone, offscreen against the simulator.
zelkor_add_test(tst_keyboard LINK zelkor ${CMAKE_CURRENT_SOURCE_DIR}/tst_keyboard.cpp)
target_link_libraries(tst_keyboard PRIVATE zelkor_windowharness)
