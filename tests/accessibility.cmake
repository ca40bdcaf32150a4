# The window through Qt's accessibility interfaces, as a screen reader sees it. Qt sends
# accessibility events only while a platform bridge is active; on the offscreen platform the test
# switches it on through Qt's private platform API (Debian's qt6-base-private-dev), and without
# those headers the event cases are skipped.
zelkor_add_test(tst_accessibility ${CMAKE_CURRENT_LIST_DIR}/tst_accessibility.cpp)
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
