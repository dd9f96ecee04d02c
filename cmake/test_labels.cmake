# Read by CTest when it starts: the tests of one test program, with the program's labels, the environment of the
# tests, and the label of the test file that declares each. `tests` pairs a test (Suite.Name) or a parameterised
# or typed suite (Suite) with its file's label. A test's name is <suite>.<test>, <prefix>/<suite>.<test>/<param>
# (parameterised) or <suite>/<n>.<test> (typed).
# The tests matching `long` (a regex; empty: none) take far longer than the others: CTest starts them first, so
# that a run without the timings of an earlier one does not end with one of them alone.

# _vc_test_labels(<var> <test> <labels> <tests>): the labels of <test>.
function(_vc_test_labels var test labels tests)
  string(REGEX REPLACE "\\..*" "" _head "${test}")
  string(REGEX REPLACE ".*/" "" _after "${_head}")
  string(REGEX REPLACE "/.*" "" _before "${_head}")
  set(_l ${labels})
  foreach(_pair IN LISTS tests)
    string(REGEX REPLACE "=.*" "" _key "${_pair}")
    if(_key STREQUAL test OR _key STREQUAL _after OR _key STREQUAL _before)
      string(REGEX REPLACE ".*=" "" _file "${_pair}")
      list(APPEND _l ${_file})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _l)
  set(${var} "${_l}" PARENT_SCOPE)
endfunction()

set(_vc_test_env "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")

# vc_label_tests(<program> <labels> <tests> <long>): after gtest_discover_tests (the program's <name>_TESTS), one
# CTest test per test.
function(vc_label_tests program labels tests long)
  foreach(_test IN LISTS ${program}_TESTS)
    _vc_test_labels(_l "${_test}" "${labels}" "${tests}")
    set_tests_properties("${_test}" PROPERTIES LABELS "${_l}" ENVIRONMENT "${_vc_test_env}")
    if(long AND _test MATCHES "${long}")
      set_tests_properties("${_test}" PROPERTIES COST 500)
    endif()
  endforeach()
endfunction()

# vc_group_tests(<program> <file> <folder> <labels> <tests> <long> <solo>): one CTest test per suite,
# "<program>:<suite>.*", which runs the suite's tests in one process; the long tests and those matching `solo`
# (a regex: tests that need a process of their own) stay CTest tests of their own under their names. An
# instrumented test program spends more CPU on starting and ending than most of its tests take: one process per
# test cost the AddressSanitizer stage about 0.8 s of CPU a test. The listing is kept beside the program until
# the program changes.
function(vc_group_tests program file folder labels tests long solo)
  set(_listing "${folder}/${program}_listing.txt")
  if(NOT EXISTS "${_listing}" OR "${file}" IS_NEWER_THAN "${_listing}")
    execute_process(COMMAND "${file}" --gtest_list_tests WORKING_DIRECTORY "${folder}" OUTPUT_VARIABLE _out
      ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      # A test that fails with the program's own words, rather than tests that silently went missing.
      add_test("${program}:listing" "${file}" --gtest_list_tests)
      set_tests_properties("${program}:listing" PROPERTIES LABELS "${labels}" WORKING_DIRECTORY "${folder}")
      return()
    endif()
    file(WRITE "${_listing}" "${_out}")
  endif()
  file(STRINGS "${_listing}" _lines)
  set(_suites "")
  set(_suite "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "[ \t]*#.*" "" _line "${_line}")
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)[.]$")
      set(_suite "${CMAKE_MATCH_1}")
      list(APPEND _suites "${_suite}")
      set(_members_${_suite} "")
      set(_apart_${_suite} "")
    elseif(_suite AND _line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
      set(_test "${_suite}.${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_1 MATCHES "^DISABLED_" OR _suite MATCHES "(^|/)DISABLED_")
        continue()
      endif()
      if((long AND _test MATCHES "${long}") OR (solo AND _test MATCHES "${solo}"))
        list(APPEND _apart_${_suite} "${_test}")
        _vc_test_labels(_l "${_test}" "${labels}" "${tests}")
        add_test("${_test}" "${file}" "--gtest_filter=${_test}")
        set_tests_properties("${_test}" PROPERTIES LABELS "${_l}" ENVIRONMENT "${_vc_test_env}"
          WORKING_DIRECTORY "${folder}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
        if(long AND _test MATCHES "${long}")
          set_tests_properties("${_test}" PROPERTIES COST 500)
        endif()
      else()
        list(APPEND _members_${_suite} "${_test}")
      endif()
    endif()
  endforeach()
  foreach(_suite IN LISTS _suites)
    list(LENGTH _members_${_suite} _count)
    if(_count EQUAL 0)
      continue()
    endif()
    set(_filter "${_suite}.*")
    if(_apart_${_suite})
      list(JOIN _apart_${_suite} ":" _minus)
      string(APPEND _filter "-${_minus}")
    endif()
    set(_l "")
    foreach(_test IN LISTS _members_${_suite})
      _vc_test_labels(_one "${_test}" "${labels}" "${tests}")
      list(APPEND _l ${_one})
    endforeach()
    list(REMOVE_DUPLICATES _l)
    # No skip expression: one skipped test would mark the whole suite skipped. The cost, the number of tests,
    # lets CTest start the large suites first.
    add_test("${program}:${_suite}.*" "${file}" "--gtest_filter=${_filter}")
    set_tests_properties("${program}:${_suite}.*" PROPERTIES LABELS "${_l}" ENVIRONMENT "${_vc_test_env}"
      WORKING_DIRECTORY "${folder}" COST ${_count})
  endforeach()
endfunction()
