# Case tables of the portable units, run by both tiers over the one CP932
# implementation; where the system's own reading of CP932 is the reference,
# the native tier asks iconv and the Windows tier code page 932.
set(VP_CORE_TEST_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/core/CodePageTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/TextRulesTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/ZnstringlibTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/TtinycnfTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/PatchScriptTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/BmpReaderTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/ZbinTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/Sha256Test.cpp)
