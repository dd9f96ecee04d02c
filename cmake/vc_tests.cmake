# The test programs of a folder of tests and their CTest tests. Included by the root CMakeLists.txt after
# vc_build.cmake.

# The test programs: one per folder of tests (and, where a folder holds both, one for the tests that run under
# ThreadSanitizer and one for the rest), each compiled in a few unity sources of VC_TEST_UNITY_BATCH test files:
# the test files of a folder share most of what they instantiate (GoogleTest, Asio's coroutines, JSON, the
# fixtures), which a unity source compiles once instead of once per file (two engine test files: 62 s together,
# 108 s apart), and each support object is linked once per folder instead of once per file. CTest still lists
# every test by its name, and each test keeps the label of its file's former program (<lib>_<file>, found by the
# tests the file declares), so `ctest -L <lib>_<file>` picks the same tests as before.
option(VC_TEST_UNITY "Compile the test files of a test program in unity sources" ON)
# The sanitizer stages run a test program's tests a suite per process (cmake/test_labels.cmake).
option(VC_TEST_SUITES "One CTest test per GoogleTest suite instead of one per test" OFF)
set(VC_TEST_UNITY_BATCH 4 CACHE STRING "Test files per unity source")

# vc_test_target_of(<var> <lib>_<file>): the test program that holds the file that was program <lib>_<file>
# (empty when it is not built), for settings that one test file needs.
function(vc_test_target_of var name)
  get_property(_p GLOBAL PROPERTY VC_TEST_OF_${name})
  set(${var} "${_p}" PARENT_SCOPE)
endfunction()

# vc_tests(<lib> <dir> [NAME <prefix>] [PROGRAMS <prefix>] [EXCLUDE <regex>] [TSAN <regex>] [ALONE <regex>]): the
# <dir>/tests/**/*_test.cpp become test programs <prefix>[_<folder>]_tests linking <lib> (<prefix> is <lib> unless
# NAME says otherwise; PROGRAMS gives the programs a prefix of their own, NAME then stays the prefix of the files'
# labels); EXCLUDE leaves out the files other rules build (tests needing a display), files matching
# TSAN (code on several threads) go to programs labelled "tsan", which the ThreadSanitizer stage runs, and files
# matching ALONE stay programs of their own named <prefix>_<file> (a test that scripts run by name). A program's
# target property VC_LONG_TESTS (a regex) names its tests that take far longer than the rest (cmake/test_labels.cmake).
function(vc_tests lib dir)
  if(NOT VC_BUILD_TESTS OR NOT VC_LIBRARY_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "NAME;PROGRAMS;EXCLUDE;TSAN;ALONE" "")
  if(NOT _arg_NAME)
    set(_arg_NAME ${lib})
  endif()
  if(NOT _arg_PROGRAMS)
    set(_arg_PROGRAMS ${_arg_NAME})
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(_arg_EXCLUDE)
    list(FILTER _tests EXCLUDE REGEX "${_arg_EXCLUDE}")
  endif()
  # Folders that hold tests of both kinds: their ThreadSanitizer tests form a program "<...>_threads_tests".
  set(_mixed "")
  foreach(_t IN LISTS _tests)
    file(RELATIVE_PATH _rel ${dir}/tests ${_t})
    get_filename_component(_folder ${_rel} DIRECTORY)
    if(_arg_TSAN AND _t MATCHES "${_arg_TSAN}")
      list(APPEND _tsan_folders "./${_folder}")
    else()
      list(APPEND _plain_folders "./${_folder}")
    endif()
  endforeach()
  foreach(_f IN LISTS _tsan_folders)
    if(_f IN_LIST _plain_folders)
      list(APPEND _mixed "${_f}")
    endif()
  endforeach()
  set(_programs "")
  foreach(_t IN LISTS _tests)
    get_filename_component(_n ${_t} NAME_WE)
    file(RELATIVE_PATH _rel ${dir}/tests ${_t})
    get_filename_component(_folder ${_rel} DIRECTORY)
    set(_tsan OFF)
    set(_split OFF)
    if(_arg_TSAN AND _t MATCHES "${_arg_TSAN}")
      set(_tsan ON)
      if("./${_folder}" IN_LIST _mixed)
        set(_split ON)
      endif()
    endif()
    string(REPLACE "/" "_" _folder "${_folder}")
    if(_arg_ALONE AND _t MATCHES "${_arg_ALONE}")
      set(_exe ${_arg_NAME}_${_n})
    else()
      set(_exe ${_arg_PROGRAMS})
      if(_folder AND NOT _arg_PROGRAMS MATCHES "_${_folder}$")
        string(APPEND _exe _${_folder})
      endif()
      if(_split)
        string(APPEND _exe _threads)
      endif()
      string(APPEND _exe _tests)
    endif()
    if(NOT _exe IN_LIST _programs)
      list(APPEND _programs ${_exe})
      set(_tsan_of_${_exe} ${_tsan})
      set(_files_of_${_exe} "")
      set(_suites_of_${_exe} "")
      set(_solo_of_${_exe} "")
    endif()
    list(APPEND _files_of_${_exe} ${_t})
    set_property(GLOBAL PROPERTY VC_TEST_OF_${_arg_NAME}_${_n} ${_exe})
    # The tests the file declares (Suite.Name; a parameterised or typed suite as a whole), each with the label of
    # the file's former program.
    # A test that starts a SecretServiceSession needs a process of its own (GLib keeps its first bus): with
    # VC_TEST_SUITES it stays a CTest test of its own; a session in the file before its first test makes every
    # test of the file one.
    # Declared as an input of the configuration: a test added to a file is registered (and grouped) at the next
    # build, not only after a fresh configure.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_t})
    file(STRINGS ${_t} _decl REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*,|SecretServiceSession")
    set(_key "")
    set(_file_solo OFF)
    set(_file_keys "")
    foreach(_d IN LISTS _decl)
      if(NOT _d MATCHES "^[ \t]*(TYPED_)?TEST(_F|_P)?\\(")
        if(_d MATCHES "SecretServiceSession")
          if(_key)
            list(APPEND _solo_of_${_exe} "${_key}")
          else()
            set(_file_solo ON)
          endif()
        endif()
        continue()
      endif()
      string(REGEX REPLACE "^[ \t]*((TYPED_)?TEST(_F|_P)?)\\([ \t]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1;\\4" _m "${_d}")
      list(GET _m 0 _macro)
      list(GET _m 1 _key)
      if(_macro MATCHES "^TEST(_F)?$"
         AND _d MATCHES "^[ \t]*TEST(_F)?\\([ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)")
        string(APPEND _key ".${CMAKE_MATCH_2}")
      endif()
      list(APPEND _suites_of_${_exe} "${_key}=${_arg_NAME}_${_n}")
      list(APPEND _file_keys "${_key}")
    endforeach()
    if(_file_solo)
      list(APPEND _solo_of_${_exe} ${_file_keys})
    endif()
  endforeach()
  foreach(_exe IN LISTS _programs)
    if(VC_TEST_UNITY)
      vc_write_unity(_sources ${_exe} ${VC_TEST_UNITY_BATCH} ${_files_of_${_exe}})
      add_executable(${_exe} ${_sources})
      target_include_directories(${_exe} AFTER PRIVATE ${CMAKE_SOURCE_DIR})
    else()
      add_executable(${_exe} ${_files_of_${_exe}})
    endif()
    target_link_libraries(${_exe} PRIVATE ${lib} vc_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    vc_test_code(${_exe})
    # The tests of the libraries below the relay core include neither Asio nor JSON: loading the precompiled
    # header would cost them more than it saves.
    if(NOT lib MATCHES "^vc_(gdt|platform)$")
      vc_pch(${_exe} FROM vc_test_support)
    endif()
    set(_labels ${_exe})
    if(_tsan_of_${_exe})
      list(APPEND _labels tsan)
      vc_test_program(${_exe} TSAN)
    else()
      vc_test_program(${_exe})
    endif()
    list(REMOVE_DUPLICATES _suites_of_${_exe})
    set(_props ${CMAKE_CURRENT_BINARY_DIR}/${_exe}_properties.cmake)
    set(_long "$<TARGET_PROPERTY:${_exe},VC_LONG_TESTS>")
    if(VC_TEST_SUITES)
      # The tests that need a process of their own, as a regex over the names: a test (Suite.Name) exactly, a
      # parameterised or typed suite with every test.
      set(_solo "")
      foreach(_k IN LISTS _solo_of_${_exe})
        string(REPLACE "." "[.]" _k "${_k}")
        if(_k MATCHES "[[]")
          list(APPEND _solo "^${_k}$")
        else()
          list(APPEND _solo "(^|/)${_k}(/[0-9]+)?[.]")
        endif()
      endforeach()
      list(REMOVE_DUPLICATES _solo)
      list(JOIN _solo "|" _solo)
      file(GENERATE OUTPUT ${_props} CONTENT "include(\"${CMAKE_SOURCE_DIR}/cmake/test_labels.cmake\")
vc_group_tests(${_exe} \"$<TARGET_FILE:${_exe}>\" \"${CMAKE_CURRENT_BINARY_DIR}\" \"${_labels}\" \"${_suites_of_${_exe}}\"
  \"${_long}\" \"${_solo}\")
")
    else()
      gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST)
      # The properties are set after the discovery, on the tests it found (gtest_discover_tests(PROPERTIES)
      # takes no list as a value).
      file(GENERATE OUTPUT ${_props} CONTENT "include(\"${CMAKE_SOURCE_DIR}/cmake/test_labels.cmake\")
vc_label_tests(${_exe} \"${_labels}\" \"${_suites_of_${_exe}}\" \"${_long}\")
")
    endif()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
  endforeach()
endfunction()
