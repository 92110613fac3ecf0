set(CMAKE_SYSTEM_PROCESSOR x86)
set(VP_MINGW_ARCH i686)
# The 32-bit build is the release, and nothing in it starts a std::thread: the
# win32 thread model's runtime spares the exe the pthreads emulation (~25 KB).
# A 32-bit build of what needs std::thread (the Windows tests) takes posix.
set(VP_MINGW_THREADS win32 CACHE STRING "Thread model of the i686 MinGW compilers: win32 or posix")
set(VP_ARCH X86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
