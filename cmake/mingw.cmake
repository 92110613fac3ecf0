# The MinGW-w64 cross compilers of one architecture, for the toolchain files
# cmake/mingw-<arch>.cmake: they set VP_MINGW_ARCH (the compilers' prefix,
# i686 or x86_64) and VP_MINGW_THREADS (their thread model) first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VP_MINGW_ARCH}-w64-mingw32-gcc-${VP_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${VP_MINGW_ARCH}-w64-mingw32-g++-${VP_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${VP_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VP_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
