# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). When
# scripts/build-windows.sh --package has checked a signing certificate
# (scripts/sign-windows.sh), every program is signed before it is packed,
# and the installer and its uninstaller once makensis has written them: the
# uninstaller is packed into the installer, so only makensis can reach it.
if(DEFINED ENV{KESTREL_SIGN_PRIVATE_DIR})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/WindowsSignStaged.cmake)
  if(CPACK_GENERATOR STREQUAL "NSIS")
    get_filename_component(kestrel_sign_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/sign-windows.sh ABSOLUTE)
    # "= 0": a signing that fails fails the installer.
    string(APPEND CPACK_NSIS_DEFINES "
!uninstfinalize 'bash \"${kestrel_sign_script}\" \"%1\"' = 0
!finalize 'bash \"${kestrel_sign_script}\" \"%1\"' = 0")
  endif()
endif()
