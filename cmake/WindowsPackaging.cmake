# Windows packages, made by `cpack` in the build folder (scripts/build-windows.sh
# --package): a 64-bit NSIS installer with a Start-menu shortcut and an
# uninstaller, and a portable .zip of the same files.
set(CPACK_PACKAGE_NAME "KestrelUpdate")
set(CPACK_PACKAGE_VENDOR "Kestrel Update developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrel Update: firmware updater for the Kestrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kestrel Update")
set(CPACK_PACKAGE_FILE_NAME "kestrel-update-${PROJECT_VERSION}-win64")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/resources/win/notice.txt")
# The program's name, and its Start-menu shortcut's.
set(CPACK_PACKAGE_EXECUTABLES "kestrel-update;Kestrel Update")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "NSIS;ZIP")

# A 64-bit installer: a 32-bit one would install into the 32-bit program
# folder, and where no 32-bit Windows layer is present it does not run.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Kestrel Update")
set(CPACK_NSIS_DISPLAY_NAME "Kestrel Update")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/resources/win/kestrel-update.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/resources/win/kestrel-update.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "kestrel-update.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")

# Authenticode signing, when scripts/build-windows.sh --package is given a
# certificate.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/WindowsSigning.cmake")

include(CPack)
