# The Debian package: `cmake --build build --target package` (or `cpack` in the build folder)
# writes zelkor-upgrade_<version>_<arch>.deb. Everything it installs besides the programs is
# made here in the build: theme icons drawn by tools/make_icons.py from the picture of orn.ico,
# the desktop entry, AppStream metadata, gzipped manual pages, copyright and changelog.
if(NOT UNIX OR APPLE)
    return()
endif()

include(GNUInstallDirs)

set(ZELKOR_APP_ID com.zelkor.UpgradeUtility)
set(ZELKOR_PACKAGE_MAINTAINER "Zelkor Upgrade Utility maintainers <upgrade-utility@zelkor.example>"
    CACHE STRING "Maintainer named in the Debian package, its changelog and copyright")
set(ZELKOR_HOMEPAGE "https://www.zelkor.example/upgrade-utility"
    CACHE STRING "Home page named in the package and the AppStream metadata (screenshots below it)")
set(ZELKOR_DEVELOPER_NAME "Zelkor")
set(ZELKOR_PROJECT_LICENSE "LicenseRef-proprietary")
set(ZELKOR_RELEASE_DATE 2026-12-15)
set(ZELKOR_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 12:00:00 +0000")
set(ZELKOR_ICON_SIZES 16 32 48 64 128 256)

set(packaging_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(packaging_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# Theme icons, drawn anew from the same picture as the window's orn.ico.
set(icon_files ${packaging_build}/icons/scalable/apps/${ZELKOR_APP_ID}.svg)
foreach(size IN LISTS ZELKOR_ICON_SIZES)
    list(APPEND icon_files ${packaging_build}/icons/${size}x${size}/apps/${ZELKOR_APP_ID}.png)
endforeach()
list(JOIN ZELKOR_ICON_SIZES "," icon_sizes)
add_custom_command(
    OUTPUT ${icon_files}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_icons.py
        --hicolor ${packaging_build}/icons --name ${ZELKOR_APP_ID} --sizes ${icon_sizes}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_icons.py
        ${CMAKE_CURRENT_SOURCE_DIR}/resources/images/orn.ico
        ${CMAKE_CURRENT_SOURCE_DIR}/resources/images/orn.icns
    COMMENT "Drawing the theme icons"
    VERBATIM)

# The programs this build packages, each with its manual page: zelkorctl once the build has it.
set(packaged_programs zelkor-upgrade)
if(TARGET zelkorctl)
    list(APPEND packaged_programs zelkorctl)
endif()

list(TRANSFORM packaged_programs REPLACE "(.+)" "    <binary>\\1</binary>"
    OUTPUT_VARIABLE ZELKOR_PROVIDED_BINARIES)
list(JOIN ZELKOR_PROVIDED_BINARIES "\n" ZELKOR_PROVIDED_BINARIES)
configure_file(${packaging_source}/${ZELKOR_APP_ID}.metainfo.xml.in
    ${packaging_build}/${ZELKOR_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging_source}/copyright.in ${packaging_build}/copyright @ONLY)

# Debian wants manual pages and the changelog gzipped at the highest level, without a
# timestamp, so that the same sources give the same package.
set(gzipped_files)
function(zelkor_gzip source)
    get_filename_component(name ${source} NAME)
    set(output ${packaging_build}/${name}.gz)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${packaging_build}/${name}
        COMMAND gzip -9nf ${packaging_build}/${name}
        DEPENDS ${source}
        VERBATIM)
    set(gzipped_files ${gzipped_files} ${output} PARENT_SCOPE)
endfunction()
# The changelog's plain copy is overwritten and removed by gzip; keep the configured one apart.
configure_file(${packaging_source}/changelog.in ${packaging_build}/source/changelog @ONLY)
zelkor_gzip(${packaging_build}/source/changelog)
foreach(program IN LISTS packaged_programs)
    zelkor_gzip(${packaging_source}/${program}.1)
endforeach()

add_custom_target(zelkor-package-files ALL DEPENDS ${icon_files} ${gzipped_files})

# The same list for packaging/check_package.sh, one program a line.
list(JOIN packaged_programs "\n" programs_text)
file(WRITE ${packaging_build}/programs "${programs_text}\n")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(program IN LISTS packaged_programs)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${packaging_build}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# Shell completion where bash-completion looks for it on demand, by the command's name.
if(TARGET zelkorctl)
    install(FILES ${packaging_source}/zelkorctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zelkorctl)
endif()
# The Ansible module where Ansible looks for modules without any configuration.
if(TARGET zelkorctl)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/contrib/ansible/library/zelkorctl.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/plugins/modules)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/contrib/ansible/rollout.yml
        ${CMAKE_CURRENT_SOURCE_DIR}/contrib/ansible/inventory.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelkor-upgrade/examples/ansible)
endif()
install(FILES ${packaging_source}/${ZELKOR_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_build}/${ZELKOR_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${packaging_build}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${packaging_build}/copyright ${packaging_build}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelkor-upgrade)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkor-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ZELKOR_DEVELOPER_NAME})
set(CPACK_PACKAGE_CONTACT ${ZELKOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade utility for Zelkor devices")
set(CPACK_PACKAGE_DESCRIPTION
    "A window through which a service technician connects to a Zelkor device over
its network link, sends it a firmware image and learns whether the device
installed it. Two hidden service functions fetch the device's screen frame,
saved as a PNG, BMP or JPEG picture, and its log.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZELKOR_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every text on the window is drawn in DejaVu Sans, which no library dependency brings.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-dejavu-core)
# Completion of zelkorctl's options; the Ansible module for rollouts from a playbook.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ansible-core)
include(CPack)
