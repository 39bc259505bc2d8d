# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# threads variant: std::thread and std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NODEHARBOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NODEHARBOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NODEHARBOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NODEHARBOR_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NODEHARBOR_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${NODEHARBOR_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come only from the mingw sysroot and the prefixes of
# the cross-built dependencies (NODEHARBOR_WINDOWS_PREFIXES, a list), never
# from the host's /usr; programs still run from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${NODEHARBOR_MINGW_TRIPLE} ${NODEHARBOR_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Try-compiles (run by the dependencies' own builds) see the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NODEHARBOR_WINDOWS_PREFIXES)

# Built programs run under wine when one is installed.
find_program(NODEHARBOR_WINE NAMES wine wine64)
if(NODEHARBOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NODEHARBOR_WINE})
endif()
