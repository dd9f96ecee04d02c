# How a library and a test program are built: the tests' optimisation, test program groups, precompiled headers,
# unity sources and one library per folder. Included by the root CMakeLists.txt.

# The optimisation of the tests' own code (test programs, test tools, the fixtures' precompiled header); empty:
# the build type's. The sanitizer builds take -O0: a test source's coroutines and assertions compile in about 60 %
# of the time they take at -O1, while the libraries under test keep the build type's level.
set(VC_TEST_OPTIMIZE "" CACHE STRING "Optimisation flag of the tests' own sources, e.g. -O0 (empty: the build type's)")
# vc_test_code(<target>...): <target> is test code; it takes VC_TEST_OPTIMIZE. Every target that reuses the
# precompiled header of vc_test_support must be one (the header is only valid with the same flags).
# Under AddressSanitizer the tests' own code goes without UBSan's null and alignment checks: they were 40 % of a
# test source's compile time, and a null access there still ends in ASan's report. The libraries under test
# keep every check.
function(vc_test_code)
  foreach(_t IN LISTS ARGN)
    if(VC_TEST_OPTIMIZE)
      target_compile_options(${_t} PRIVATE ${VC_TEST_OPTIMIZE})
    endif()
    if(VC_SANITIZE STREQUAL "address")
      target_compile_options(${_t} PRIVATE -fno-sanitize=null,alignment)
    endif()
  endforeach()
endfunction()

# vc_test_program(<target> [TSAN]): <target> is a test program; with TSAN its tests run under ThreadSanitizer.
function(vc_test_program target)
  add_dependencies(vc_test_programs ${target})
  if(ARGV1 STREQUAL "TSAN")
    add_dependencies(vc_tsan_test_programs ${target})
    set_property(TARGET ${target} PROPERTY VC_TSAN ON)
  endif()
endfunction()

# vc_test_runs(<test program> <program>...): the tests of <test program> start the <program>s. They are built
# with the test programs (vc_test_programs, and vc_tsan_test_programs where <test program> is one of those), not
# before: a dependency of the test program itself would hold back the compiling of its sources until the
# programs are linked, at the end of a build. (A test program built as a target of its own does not bring them.)
function(vc_test_runs target)
  add_dependencies(vc_test_programs ${ARGN})
  get_property(_tsan TARGET ${target} PROPERTY VC_TSAN)
  if(_tsan)
    add_dependencies(vc_tsan_test_programs ${ARGN})
  endif()
endfunction()

# Precompiled headers: the Asio coroutine machinery, nlohmann/json, fmt/spdlog and the standard headers that most
# sources include are parsed once per build, not once per source (a third of the time of a coroutine source).
# Angle brackets only: the generated header then names no path of the checkout, so that the compiler cache
# shares it between clones. The libraries share one (made for proxy_core_devices, the relay core's lowest layer
# with Asio), the test programs another (made for vc_test_support, with GoogleTest); a target reuses one only
# where its compile flags are the host's.
# Sources without Asio (VC_PCH_SKIP: the queue, the records and their tests) go without: loading the header and
# instantiating what it holds costs them about what it saves, and it moves g++ 12's inlining into false
# -Warray-bounds alarms on their string concatenations.
option(VC_PCH "Use precompiled headers" ON)
set(VC_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <system_error> <utility> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(VC_PCH_SKIP "/(store|records)/src/|/tests/(store|records)/")
# vc_pch(<target> <header>...): <target> makes a precompiled header of the headers; vc_pch(<target> FROM <host>):
# <target> uses the one <host> makes.
function(vc_pch target)
  if(NOT VC_PCH)
    return()
  endif()
  get_target_property(_src ${target} SOURCES)
  list(FILTER _src INCLUDE REGEX "${VC_PCH_SKIP}")
  if(_src)
    set_source_files_properties(${_src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  if(ARGV1 STREQUAL "FROM")
    # A property, not target_precompile_headers(REUSE_FROM): the host may be defined after the target.
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${ARGV2})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Unity sources: a few sources compiled as one, so that what they share (Asio's coroutine frames, JSON, fmt,
# GoogleTest's printers) is instantiated and optimised once instead of once per source: four command sources of
# the desktop under AddressSanitizer take 31 s of CPU together, 81 s apart. The unity sources name their files
# relative to the checkout (CMake's own UNITY_BUILD names them by absolute path), so that the compiler cache
# finds them again in another clone.
option(VC_UNITY "Compile the libraries' sources in unity sources" ON)
set(VC_UNITY_BATCH 4 CACHE STRING "Library sources per unity source")

# vc_write_unity(<var> <stem> <batch> <file>...): writes unity sources <stem>_<k>.cpp of <batch> files each into
# the folder's unity/ and sets <var> to them.
function(vc_write_unity var stem batch)
  set(_out "")
  set(_text "")
  set(_in 0)
  set(_k 0)
  foreach(_f IN LISTS ARGN ITEMS _end_)
    if(NOT _f STREQUAL "_end_")
      file(RELATIVE_PATH _r ${CMAKE_SOURCE_DIR} ${_f})
      string(APPEND _text "#include \"${_r}\"\n")
      math(EXPR _in "${_in} + 1")
    endif()
    if(_text AND (_f STREQUAL "_end_" OR _in EQUAL batch))
      set(_u ${CMAKE_CURRENT_BINARY_DIR}/unity/${stem}_${_k}.cpp)
      file(CONFIGURE OUTPUT ${_u} CONTENT "// Sources compiled together (unity sources).\n${_text}" @ONLY)
      list(APPEND _out ${_u})
      math(EXPR _k "${_k} + 1")
      set(_text "")
      set(_in 0)
    endif()
  endforeach()
  if(_out AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included source for a header and warns of every type with internal linkage in a coroutine's
    # frame: in a unity source that says nothing.
    set_source_files_properties(${_out} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()

# vc_unity_library(<target>): the target's sources become unity sources of VC_UNITY_BATCH each. A source with
# settings of its own (definitions, options, include folders) stays apart, since a unity source cannot carry
# them, and so do a generated one and one marked VC_UNITY_ALONE; sources with and without the precompiled
# header are not mixed.
function(vc_unity_library target)
  get_target_property(_src ${target} SOURCES)
  set(_alone "")
  set(_pch "")
  set(_nopch "")
  foreach(_f IN LISTS _src)
    get_filename_component(_f ${_f} ABSOLUTE)
    set(_own OFF)
    foreach(_p IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES COMPILE_FLAGS VC_UNITY_ALONE)
      get_source_file_property(_v ${_f} TARGET_DIRECTORY ${target} ${_p})
      if(_v)
        set(_own ON)
      endif()
    endforeach()
    get_source_file_property(_skip ${_f} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(_generated ${_f} TARGET_DIRECTORY ${target} GENERATED)
    file(RELATIVE_PATH _r ${CMAKE_SOURCE_DIR} ${_f})
    if(_own OR _generated OR _r MATCHES "^\\.\\." OR NOT _f MATCHES "\\.cpp$")
      list(APPEND _alone ${_f})
    elseif(_skip)
      list(APPEND _nopch ${_f})
    else()
      list(APPEND _pch ${_f})
    endif()
  endforeach()
  vc_write_unity(_u1 ${target} ${VC_UNITY_BATCH} ${_pch})
  vc_write_unity(_u2 ${target}_nopch ${VC_UNITY_BATCH} ${_nopch})
  if(_u2)
    set_source_files_properties(${_u2} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${_u1} ${_u2} ${_alone})
  target_include_directories(${target} AFTER PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# One library per folder under libs/ (or per layer folder of one): sources are src/*.cpp (and src/linux/*.cpp),
# public headers include/. The libraries after <dir> are linked PUBLIC, those after a PRIVATE privately.
# Each tests/**/<module>_test.cpp becomes its own test program.
function(vc_library name dir)
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(_src)
    add_library(${name} STATIC ${_src})
    add_dependencies(vc_libraries ${name})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
    if(VC_UNITY)
      # At the end of the folder's CMakeLists, once its settings of single sources are made (a deferred call
      # reads its arguments only then: the name is written into it now).
      cmake_language(EVAL CODE "cmake_language(DEFER CALL vc_unity_library ${name})")
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
