# Cross-build for 64-bit Windows with mingw-w64 (Debian g++-mingw-w64-x86-64-posix: the posix thread model,
# so std::thread and std::mutex work). Test executables run under Wine through CTest's emulator; set
# KIVO_WINE to the wine loader (scripts/test-windows.sh does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime DLLs (libstdc++, libgcc, winpthread) are copied beside the programs by the build,
# so that every module of a process shares one C++ runtime.

if(DEFINED ENV{KIVO_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{KIVO_WINE})
endif()
