# What the installer's project and the benchmarks' project (bench/) build
# alike: the language, the warnings, the literals' code page, the Windows
# settings. Each folder's own CMakeLists.txt names its sources.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

add_compile_options(-Wall -Wextra -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Narrow literals are CP932 bytes, as the system's texts are.
  add_compile_options(-finput-charset=UTF-8 -fexec-charset=CP932)
endif()

if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
  # The release build carries its runtime: the exe imports system DLLs only.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # ASLR (with relocations kept) and DEP; binutils 2.36+ sets them by default,
  # older ones do not, and an elevated exe must not depend on which one links it.
  add_link_options(-Wl,--dynamicbase,--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
  # One section per function and datum, so that the optimised installer's
  # --gc-sections can drop what it does not call.
  add_compile_options($<$<CONFIG:MinSizeRel,Release>:-ffunction-sections> $<$<CONFIG:MinSizeRel,Release>:-fdata-sections>)
endif()

# The source tree's root, for the files the build helpers name.
get_filename_component(vp_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# zlib, for the ZBIN units only (a program that calls neither links none of
# it): Debian's zlib1g-dev natively; for Windows the static libz.a of
# libz-mingw-w64-dev, named by its file so that the linker can never take
# libz.dll.a, the import library of a DLL the installer must not need.
function(vp_link_zlib target)
  if(WIN32)
    find_library(VP_ZLIB_STATIC NAMES libz.a REQUIRED)
    target_link_libraries(${target} PUBLIC ${VP_ZLIB_STATIC})
  else()
    find_package(ZLIB REQUIRED)
    target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
  endif()
endfunction()
