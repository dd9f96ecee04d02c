# Read by CTest after a test program's tests are discovered (the program's <name>_TESTS): every test gets the
# program's labels, the environment of the tests, and the label of the test file that declares it. `tests` pairs
# a test (Suite.Name) or a parameterised or typed suite (Suite) with its file's label. A discovered name is
# <suite>.<test>, <prefix>/<suite>.<test>/<param> (parameterised) or <suite>/<n>.<test> (typed).
function(vc_label_tests program labels tests)
  foreach(_test IN LISTS ${program}_TESTS)
    string(REGEX REPLACE "\\..*" "" _head "${_test}")
    string(REGEX REPLACE ".*/" "" _after "${_head}")
    string(REGEX REPLACE "/.*" "" _before "${_head}")
    set(_l ${labels})
    foreach(_pair IN LISTS tests)
      string(REGEX REPLACE "=.*" "" _key "${_pair}")
      if(_key STREQUAL _test OR _key STREQUAL _after OR _key STREQUAL _before)
        string(REGEX REPLACE ".*=" "" _file "${_pair}")
        list(APPEND _l ${_file})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _l)
    set_tests_properties("${_test}" PROPERTIES LABELS "${_l}"
      ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
  endforeach()
endfunction()
