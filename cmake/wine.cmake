# Windows test executables run under wine64 with a prefix of this build's own.
set(VP_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(VP_WINE_RUN "${CMAKE_SOURCE_DIR}/tools/wine-run")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VP_WINE_RUN};--prefix;${VP_WINEPREFIX})

# One prefix per build, made once; one wineserver kept alive for the whole run.
add_test(NAME wine_prefix_setup COMMAND ${VP_WINE_RUN} --prefix ${VP_WINEPREFIX} --setup)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
add_test(NAME wine_prefix_cleanup COMMAND ${VP_WINE_RUN} --prefix ${VP_WINEPREFIX} --stop)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)

# vp_add_wine_test(<target>): one CTest test per Windows test executable.
function(vp_add_wine_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900)
endfunction()
