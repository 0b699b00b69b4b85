# Cross-build for 64-bit Windows with mingw-w64 on Debian:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The -posix compilers: the win32 thread model has no std::thread or
# std::mutex. Everything is linked statically, so each program is one .exe
# that imports only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTREL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run through wine unless the caller names another runner; without
# address randomisation, which now and then makes wine fail to start a
# program (scripts/wine-env.sh says why).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTREL_WINE wine)
  find_program(KESTREL_SETARCH setarch)
  if(KESTREL_WINE AND KESTREL_SETARCH)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_SETARCH} --addr-no-randomize ${KESTREL_WINE})
  elseif(KESTREL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_WINE})
  endif()
endif()
