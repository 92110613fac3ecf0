# Case tables of the portable units: the native tier runs them against CP932's
# own tables, the Windows tier against the operating system's code-page services.
set(VP_CORE_TEST_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/core/TextRulesTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/ZnstringlibTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/TtinycnfTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/BmpReaderTest.cpp)
