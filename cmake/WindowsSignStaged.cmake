# Run by cpack once the files of a package are staged (cmake/WindowsSigning.cmake):
# signs each program and library there, after CPack has stripped them.
get_filename_component(kestrel_sign_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/sign-windows.sh ABSOLUTE)
file(GLOB_RECURSE kestrel_signed_files LIST_DIRECTORIES false
     ${CPACK_TEMPORARY_DIRECTORY}/*.exe ${CPACK_TEMPORARY_DIRECTORY}/*.dll)
if(NOT kestrel_signed_files)
  message(FATAL_ERROR "nothing to sign in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
execute_process(COMMAND bash ${kestrel_sign_script} ${kestrel_signed_files} RESULT_VARIABLE kestrel_sign_result)
if(NOT kestrel_sign_result EQUAL 0)
  message(FATAL_ERROR "signing the programs for the ${CPACK_GENERATOR} package failed")
endif()
