set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
# The 32-bit build is the release, and nothing in it starts a std::thread: the
# win32 thread model's runtime spares the exe the pthreads emulation (~25 KB).
# A 32-bit build of what needs std::thread (the Windows tests) takes posix.
set(VP_MINGW_THREADS win32 CACHE STRING "Thread model of the i686 MinGW compilers: win32 or posix")
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${VP_MINGW_THREADS})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${VP_MINGW_THREADS})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(VP_ARCH X86)
