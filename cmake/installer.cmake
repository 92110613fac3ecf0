# The installer stub's own resources: the exe's manifest, icon and version
# block (resources/app.rc.in, configured for this build's architecture VP_ARCH,
# set by the toolchain file), and the stub marker. Packages are added by
# `vpack build` (cmake/package.cmake's vp_build_installer).

# vp_app_resources(<target>)
#   adds the exe's own manifest, icon and version block to <target>, and the
#   standard library's throw helpers of our own.
function(vp_app_resources target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.app")
  set(VP_APP_MANIFEST "${dir}/app.manifest")
  set(VP_APP_ICON "${vp_root}/resources/app.ico")
  # The manifest's line ends are CR LF whatever the host's are.
  configure_file("${vp_root}/resources/app.manifest.in" "${VP_APP_MANIFEST}" @ONLY NEWLINE_STYLE CRLF)
  configure_file("${vp_root}/resources/app.rc.in" "${dir}/app.rc" @ONLY)
  set_source_files_properties("${dir}/app.rc" PROPERTIES OBJECT_DEPENDS "${VP_APP_MANIFEST};${VP_APP_ICON}")

  target_sources(${target} PRIVATE "${dir}/app.rc")

  # The standard library's throw helpers of our own (app/LibraryThrows.cpp):
  # the library's copies drag a second string implementation in. Objects, not
  # a library, so that the linker takes these before it searches libstdc++;
  # added here once per exe (the e2e installers reuse the exe's C++ sources,
  # which these objects are not among).
  if(NOT TARGET vp_library_throws)
    add_library(vp_library_throws OBJECT "${vp_root}/app/LibraryThrows.cpp")
    # zlib's crc32 of our own (app/ZlibRawInflate.cpp): the installer
    # inflates raw streams, which never ask for it.
    add_library(vp_zlib_raw_inflate OBJECT "${vp_root}/app/ZlibRawInflate.cpp")
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:vp_library_throws> $<TARGET_OBJECTS:vp_zlib_raw_inflate>)
endfunction()

# vp_installer_stub(<target>)
#   makes <target> the installer without a package, which `vpack build` turns
#   into installers: the exe's own resources and the stub marker, stripped in
#   every configuration (vpack lays out no symbol or debug sections).
function(vp_installer_stub target)
  if(NOT VP_ARCH)
    message(FATAL_ERROR "vp_installer_stub: VP_ARCH is unset (use cmake/mingw-*.cmake)")
  endif()
  vp_app_resources(${target})
  target_sources(${target} PRIVATE "${vp_root}/resources/stub.rc")
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp -s)
endfunction()

# vp_installer_lto(<target>)
#   optimises <target> across units at link time, with every static or object
#   library of ours it links (followed through their own links) and the throw
#   helpers: on PE, LTO objects and plain ones clash on the inline functions
#   both hold, so it is all of them or none. Call it once the libraries exist.
function(vp_installer_lto target)
  set(todo ${target} vp_library_throws vp_zlib_raw_inflate)
  set(done)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST done OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND done ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(type ${t} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set_property(TARGET ${t} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    # One partition: GCC 12 crashes (binds_to_current_def_p) when it splits
    # our units across partitions; the exe is small enough for one.
    target_link_options(${t} PRIVATE -flto-partition=one)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${property})
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endforeach()
  endwhile()
endfunction()
