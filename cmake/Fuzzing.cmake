# KESTREL_FUZZ=ON builds the libFuzzer target (tests/fuzz). libFuzzer comes
# with clang; every target gets coverage instrumentation so the fuzzer is
# guided by the core's branches, not just its own.
if(KESTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTREL_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
