# Windows test executables run under wine64 with a prefix of this build's own.
set(VP_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(VP_WINE_RUN "${CMAKE_SOURCE_DIR}/tools/wine-run")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VP_WINE_RUN};--prefix;${VP_WINEPREFIX})

# One prefix per build, made once; one wineserver kept alive for the whole run.
add_test(NAME wine_prefix_setup COMMAND ${VP_WINE_RUN} --prefix ${VP_WINEPREFIX} --setup)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
add_test(NAME wine_prefix_cleanup COMMAND ${VP_WINE_RUN} --prefix ${VP_WINEPREFIX} --stop)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine)

# The locales every Windows test also runs under, besides the Japanese one:
# English (code page 1252) and Chinese (936, whose lead bytes differ from
# CP932's). The installer must behave the same under each.
set(VP_OTHER_LOCALES en_US.UTF-8 zh_CN.UTF-8)

# vp_locale_variants(<test>): copies of an already added test, named
# <test>@<locale>, each run with VP_LANG set to that locale.
function(vp_locale_variants test)
  get_test_property(${test} FIXTURES_REQUIRED fixtures)
  get_test_property(${test} TIMEOUT timeout)
  get_test_property(${test} LABELS labels)
  foreach(locale IN LISTS VP_OTHER_LOCALES)
    string(REGEX REPLACE "[.].*" "" short ${locale})
    add_test(NAME ${test}@${short} COMMAND ${ARGN})
    set_tests_properties(${test}@${short} PROPERTIES ENVIRONMENT "VP_LANG=${locale}" TIMEOUT ${timeout})
    if(fixtures)
      set_tests_properties(${test}@${short} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    endif()
    if(labels)
      set_tests_properties(${test}@${short} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

# vp_add_wine_test(<target>): one CTest test per Windows test executable, under
# the Japanese locale and each of VP_OTHER_LOCALES.
function(vp_add_wine_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900)
  vp_locale_variants(${target} ${target} ${ARGN})
endfunction()
