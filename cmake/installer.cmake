# The installer exe's resources: the package (through vp_package_rc) and the
# exe's own manifest, icon and version block (resources/app.rc.in, configured
# for this build's architecture VP_ARCH, set by the toolchain file).
#
# vp_installer_resources(<target> <package-dir> [FORCE])
#   adds both resource scripts to an existing executable <target> and makes
#   its link reproducible (no PE timestamp; stripped in MinSizeRel).
function(vp_installer_resources target package_dir)
  cmake_parse_arguments(ARG "FORCE" "" "" ${ARGN})
  if(NOT VP_ARCH)
    message(FATAL_ERROR "vp_installer_resources: VP_ARCH is unset (use cmake/mingw-*.cmake)")
  endif()
  set(force)
  if(ARG_FORCE)
    set(force FORCE)
  endif()
  vp_package_rc(package_rc "${package_dir}" ${target} ${force})

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.app")
  set(VP_APP_MANIFEST "${dir}/app.manifest")
  set(VP_APP_ICON "${CMAKE_SOURCE_DIR}/resources/app.ico")
  # The manifest's line ends are CR LF whatever the host's are.
  configure_file("${CMAKE_SOURCE_DIR}/resources/app.manifest.in" "${VP_APP_MANIFEST}" @ONLY NEWLINE_STYLE CRLF)
  configure_file("${CMAKE_SOURCE_DIR}/resources/app.rc.in" "${dir}/app.rc" @ONLY)
  set_source_files_properties("${dir}/app.rc" PROPERTIES OBJECT_DEPENDS "${VP_APP_MANIFEST};${VP_APP_ICON}")

  target_sources(${target} PRIVATE "${package_rc}" "${dir}/app.rc")
  # Same sources, same bytes: no link time in the PE header, no symbols.
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp $<$<CONFIG:MinSizeRel>:-s>)
endfunction()
