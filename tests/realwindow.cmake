# The whole program in real windows: a private Xvfb display, the device simulator on loopback,
# and xdotool clicking and typing as a user would. Added only where those tools are installed
# (the README's test command installs them).
find_program(XDOTOOL_EXECUTABLE xdotool)
find_program(XWD_EXECUTABLE xwd)
find_program(XWININFO_EXECUTABLE xwininfo)
if(EXISTS /usr/bin/Xvfb AND XDOTOOL_EXECUTABLE AND XWD_EXECUTABLE AND XWININFO_EXECUTABLE
   AND PYTHON3_SYSTEM)
    add_test(NAME realwindow
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/realwindow/run_realwindow.py
                --program $<TARGET_FILE:zelkor-upgrade>
                --source ${PROJECT_SOURCE_DIR}
                --out ${CMAKE_BINARY_DIR}/realwindow)
    set_tests_properties(realwindow PROPERTIES TIMEOUT 600 LABELS "realwindow")
endif()
