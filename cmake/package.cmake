# A package folder (script.txt, background.bmp, files/…) becomes a resource
# script through the host tool vpack, which reads the script with the same
# reader the installer runs.
#
# vp_package_inputs(<inputs-var> <force-var> <package-dir>), in a function
#   parsed for FORCE and STAMP: what a step embedding the package depends on
#   (the stamp of the step that writes it, else its files) and vpack's --force.
macro(vp_package_inputs inputs_var force_var package_dir)
  if(ARG_STAMP)
    set(${inputs_var} "${ARG_STAMP}")
  else()
    file(GLOB_RECURSE ${inputs_var} CONFIGURE_DEPENDS "${package_dir}/*")
  endif()
  set(${force_var})
  if(ARG_FORCE)
    set(${force_var} --force)
  endif()
endmacro()

# vp_package_rc(<out-var> <package-dir> <name> [FORCE] [STAMP <file>])
#   sets <out-var> to a generated .rc that embeds the package. STAMP: the
#   package is written by the build step whose output is <file>.
function(vp_package_rc out_var package_dir name)
  cmake_parse_arguments(ARG "FORCE" "STAMP" "" ${ARGN})
  get_filename_component(package_dir "${package_dir}" ABSOLUTE)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}.package.rc")
  vp_package_inputs(inputs force "${package_dir}")
  add_custom_command(OUTPUT "${rc}"
    COMMAND ${VP_VPACK_CMD} rc ${force} "${package_dir}" "${rc}"
    DEPENDS ${inputs} ${VP_VPACK_CMD}
    COMMENT "Package ${package_dir}"
    VERBATIM)
  set(${out_var} "${rc}" PARENT_SCOPE)
endfunction()

# vp_add_package_dll(<target> <package-dir> [FORCE]): a resource-only DLL that
# holds a package, so that tests can hand it to the form as its module.
function(vp_add_package_dll target package_dir)
  vp_package_rc(rc "${package_dir}" ${target} ${ARGN})
  add_library(${target} MODULE "${rc}" "${CMAKE_SOURCE_DIR}/cmake/empty.c")
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_FLAGS "-nostdlib -Wl,--entry,0 -s")
endfunction()

# vp_build_installer(<target> <package-dir> <out-exe> [FORCE] [STAMP <file>])
#   <target> makes <out-exe> the one way an installer is made: `vpack build`
#   on this build's stub, which links nothing. FORCE: the package is embedded
#   even with errors (tests of broken packages only). STAMP: the package is
#   written by the build step whose output is <file>. The exe's path is the
#   target's property VP_EXE.
function(vp_build_installer target package_dir out)
  cmake_parse_arguments(ARG "FORCE" "STAMP" "" ${ARGN})
  get_filename_component(package_dir "${package_dir}" ABSOLUTE)
  vp_package_inputs(inputs force "${package_dir}")
  get_filename_component(out_dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${VP_VPACK_CMD} build ${force} "${package_dir}" -o "${out}" --stub $<TARGET_FILE:vantroPatchStub>
    DEPENDS vantroPatchStub ${inputs} ${VP_VPACK_CMD}
    COMMENT "vpack build ${package_dir}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  set_target_properties(${target} PROPERTIES VP_EXE "${out}")
endfunction()
