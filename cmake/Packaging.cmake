# What a Linux user installs: the shared pieces (udev rule, documentation,
# manual pages, software-centre entry) and the Debian packages made from the
# install rules by CPack.
#
#   kestrel-update-common  (component common)  the udev rule and the scripts
#                                              that make it take effect
#   kestrel-update         (component window)  the window, its desktop entry,
#                                              icons, metainfo and manual page
#   kestrel-update-cli     (component cli)     the command line and its manual
#                                              page; no Qt
#
# Install rules name one of these components; `cpack -G DEB` in the build
# directory writes one .deb per component (scripts/package.sh).
include(GNUInstallDirs)

set(KESTREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(KESTREL_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/resources)
set(KESTREL_METAINFO ${KESTREL_RESOURCES_DIR}/io.kestrel.Update.metainfo.xml)
set(KESTREL_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")

# The newest release of the metainfo and of the Debian changelog must be this
# version: the date of that release also dates the manual pages.
file(READ ${KESTREL_METAINFO} metainfo_text)
if(NOT metainfo_text MATCHES "<release version=\"([^\"]+)\" date=\"([0-9-]+)\"")
  message(FATAL_ERROR "${KESTREL_METAINFO}: no <release version=... date=...>")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL KESTREL_VERSION_TEXT)
  message(FATAL_ERROR "${KESTREL_METAINFO}: newest release is ${CMAKE_MATCH_1}, the project is ${KESTREL_VERSION_TEXT}")
endif()
set(KESTREL_RELEASE_DATE ${CMAKE_MATCH_2})
file(STRINGS ${KESTREL_PACKAGING_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^kestrel-update \\(${KESTREL_VERSION_TEXT}\\) ")
  message(FATAL_ERROR "${KESTREL_PACKAGING_DIR}/changelog: newest entry is not ${KESTREL_VERSION_TEXT}: ${changelog_top}")
endif()

# udev reads rules from /usr/lib/udev/rules.d and /etc/udev/rules.d, not from
# under /usr/local: with another prefix, point this at one of those.
set(KESTREL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative: under the install prefix)")
install(FILES ${KESTREL_RESOURCES_DIR}/70-kestrel-update.rules DESTINATION ${KESTREL_UDEV_RULES_DIR}
        COMPONENT common)

# Manual pages, both from one source.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages ${man_dir}/kestrel-update.1 ${man_dir}/kestrel-update-cli.1)
set(man_pages_gz ${man_dir}/kestrel-update.1.gz ${man_dir}/kestrel-update-cli.1.gz)
add_custom_command(
  OUTPUT ${man_pages} ${man_pages_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${KESTREL_RESOURCES_DIR}/man/kestrel-update.man -DOUTPUT_DIR=${man_dir}
          -DVERSION=${KESTREL_VERSION_TEXT} -DDATE=${KESTREL_RELEASE_DATE}
          -P ${PROJECT_SOURCE_DIR}/cmake/ManPages.cmake
  DEPENDS ${KESTREL_RESOURCES_DIR}/man/kestrel-update.man ${PROJECT_SOURCE_DIR}/cmake/ManPages.cmake
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_target(kestrel_man_pages ALL DEPENDS ${man_pages_gz})

# Each package carries the copyright file and changelog Debian asks for.
set(KESTREL_PACKAGE_COMPONENTS common)
if(TARGET kestrel-update)
  list(APPEND KESTREL_PACKAGE_COMPONENTS window)
  install(FILES ${man_dir}/kestrel-update.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
  install(FILES ${KESTREL_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
endif()
if(TARGET kestrel-update-cli)
  list(APPEND KESTREL_PACKAGE_COMPONENTS cli)
  install(FILES ${man_dir}/kestrel-update-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/GzipFile.cmake)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTREL_PACKAGING_DIR}/changelog)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
kestrel_gzip_file(${KESTREL_PACKAGING_DIR}/changelog ${changelog_gz})

set(KESTREL_PACKAGE_common kestrel-update-common)
set(KESTREL_PACKAGE_window kestrel-update)
set(KESTREL_PACKAGE_cli kestrel-update-cli)
foreach(component IN LISTS KESTREL_PACKAGE_COMPONENTS)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${KESTREL_PACKAGE_${component}})
  install(FILES ${KESTREL_PACKAGING_DIR}/copyright ${changelog_gz} DESTINATION ${doc_dir} COMPONENT ${component})
endforeach()

# The Debian packages.
set(CPACK_PACKAGE_NAME kestrel-update)
set(CPACK_PACKAGE_VENDOR "Kestrel Update developers")
set(CPACK_PACKAGE_CONTACT "Kestrel Update developers <maintainers@kestrel.io>")
set(CPACK_PACKAGE_VERSION ${KESTREL_VERSION_TEXT})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestrel.io/update")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${KESTREL_PACKAGE_COMPONENTS})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Each component's description starts with its own synopsis line: no
# project-wide summary may be put before it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

# The udev rule: the same script reloads udev after install and after removal.
configure_file(${KESTREL_PACKAGING_DIR}/udev-reload ${PROJECT_BINARY_DIR}/packaging/common/postinst COPYONLY)
configure_file(${KESTREL_PACKAGING_DIR}/udev-reload ${PROJECT_BINARY_DIR}/packaging/common/postrm COPYONLY)
set(CPACK_DEBIAN_COMMON_PACKAGE_NAME ${KESTREL_PACKAGE_common})
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/packaging/common/postinst;${PROJECT_BINARY_DIR}/packaging/common/postrm")
set(CPACK_DEBIAN_COMMON_DESCRIPTION "Firmware updater for the Kestrel USB device, device access
A udev rule that lets the user logged in at the computer open the Kestrel
USB device (2f24:0001), so that Kestrel Update runs without root. Nobody
else gets access. Installing or removing the package reloads udev, so a
Kestrel already plugged in is covered at once.")

# Depends: computed from the binaries by dpkg-shlibdeps, plus what they need
# that no linker sees: the rule, and for the window, Qt's platform plugins.
set(common_depends "${KESTREL_PACKAGE_common} (= ${KESTREL_VERSION_TEXT})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${KESTREL_PACKAGE_window})
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${common_depends}, qt6-qpa-plugins")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "Firmware updater for the Kestrel USB device
A window that finds a Kestrel plugged into the computer and shows its
firmware release beside the release of the image built into the updater.
One press of Update erases, loads, programs and verifies every block of the
device's memory, with a progress bar and one clear message at the end.
.
The command line program is in kestrel-update-cli.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${KESTREL_PACKAGE_cli})
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${common_depends}")
set(CPACK_DEBIAN_CLI_DESCRIPTION "Firmware updater for the Kestrel USB device, command line
Lists Kestrel devices and writes the firmware image built into it, with the
same update sequence as the window, for headless machines and scripts. Exit
codes tell how each update ended. Needs no graphical toolkit.")

include(CPack)
