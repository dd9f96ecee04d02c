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
add_dependencies(vc_desktop_program_test vartel-connect vartel-connect-driven)
vc_test_code(vc_desktop_program_test vc_driver_client)
vc_pch(vc_desktop_program_test FROM vc_test_support)
vc_test_program(vc_desktop_program_test)
add_test(NAME vc_desktop_program_test
  COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gui-session $<TARGET_FILE:vc_desktop_program_test>)
# The longest single test: CTest starts it first (COST), so that it does not run on alone at the end.
set_tests_properties(vc_desktop_program_test PROPERTIES COST 1000 LABELS vc_desktop_program_test TIMEOUT 1200
  ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost;VC_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
