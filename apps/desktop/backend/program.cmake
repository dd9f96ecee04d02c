# Tests of the whole program (tests/program): the shipped executable and a driven build of the same run() whose
# entry adds a control socket for the test (driven_main.cpp). The driven build exists only with the tests.
if(NOT VC_BUILD_TESTS)
  return()
endif()
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_executable(vartel-connect-driven tests/program/driven_main.cpp)
target_link_libraries(vartel-connect-driven PRIVATE vc_desktop_app PkgConfig::GTK3 nlohmann_json::nlohmann_json
  Threads::Threads)
vc_pch(vartel-connect-driven FROM proxy_core_devices)

# The test's side of the control socket, which the window benchmark uses too.
add_library(vc_driver_client STATIC tests/program/driver_client.cpp)
target_include_directories(vc_driver_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/program)
target_link_libraries(vc_driver_client PUBLIC nlohmann_json::nlohmann_json)

add_executable(vc_desktop_program_test tests/program/program_test.cpp)
target_link_libraries(vc_desktop_program_test PRIVATE vc_driver_client vc_test_support PkgConfig::CAIRO PkgConfig::GIO
  nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
target_compile_definitions(vc_desktop_program_test PRIVATE
  VC_PROGRAM="$<TARGET_FILE:vartel-connect>" VC_DRIVEN_PROGRAM="$<TARGET_FILE:vartel-connect-driven>"
  VC_CMAKE="${CMAKE_COMMAND}" VC_BUILD_ROOT="${CMAKE_BINARY_DIR}" VC_PAGE_SOURCE="${CMAKE_SOURCE_DIR}/apps/desktop/src"
  $<$<BOOL:${VC_PAGE_STAMP}>:VC_REAL_PAGE=1>)
vc_test_code(vc_desktop_program_test vc_driver_client)
vc_pch(vc_desktop_program_test FROM vc_test_support)
vc_test_program(vc_desktop_program_test)
vc_test_runs(vc_desktop_program_test vartel-connect vartel-connect-driven)
# Each test of the program is a CTest test of its own, in a desktop session of its own, so that they run side by
# side (one after another they took 175 s under AddressSanitizer, the longest test of a run). Their names come
# from the source; every TEST_F of the file must be found.
set(_program_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/program/program_test.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_program_test})
file(STRINGS ${_program_test} _cases REGEX "^TEST_F\\(Program, [A-Za-z0-9_]+\\) {$")
file(READ ${_program_test} _text)
string(REGEX MATCHALL "TEST_F\\(" _all "${_text}")
list(LENGTH _cases _found)
list(LENGTH _all _declared)
if(_found EQUAL 0 OR NOT _found EQUAL _declared)
  message(FATAL_ERROR "program_test.cpp: ${_declared} tests declared, ${_found} found as TEST_F(Program, <Name>) {")
endif()
foreach(_case IN LISTS _cases)
  string(REGEX REPLACE "^TEST_F\\(Program, ([A-Za-z0-9_]+)\\) {$" "\\1" _name "${_case}")
  add_test(NAME Program.${_name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gui-session
    $<TARGET_FILE:vc_desktop_program_test> --gtest_filter=Program.${_name})
  # Among the longest tests: CTest starts them first (COST), so that none runs on alone at the end.
  set_tests_properties(Program.${_name} PROPERTIES COST 100 LABELS vc_desktop_program_test TIMEOUT 600
    ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost;VC_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endforeach()
