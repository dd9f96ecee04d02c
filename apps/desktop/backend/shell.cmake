# The window shell (shell/): GTK 3, WebKitGTK 4.1 and AppIndicator behind plain C++ headers, with the page
# compiled in. The page's files come from VC_PAGE_DIST (the page's build output); until it exists a small
# stand-in page is embedded.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The display's broken connection is heard through Xlib's handler.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

set(VC_PAGE_DIST "${CMAKE_CURRENT_SOURCE_DIR}/page-stand-in" CACHE PATH "Folder of the page's built files")
set(VC_WINDOW_ICON "${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png")
set(VC_TRAY_ICON "${CMAKE_CURRENT_SOURCE_DIR}/icons/tray.png")

if(VC_PAGE_STAMP)
  # The page's build rewrites index.html each time; its other files carry hashed names that change.
  set(_page_files ${VC_PAGE_STAMP})
else()
  file(GLOB_RECURSE _page_files CONFIGURE_DEPENDS "${VC_PAGE_DIST}/*")
endif()
set(_embedded ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(OUTPUT ${_embedded}
  COMMAND vc_embed_assets "${VC_PAGE_DIST}" "${VC_WINDOW_ICON}" "${VC_TRAY_ICON}" ${_embedded}
  DEPENDS vc_embed_assets ${_page_files} ${VC_WINDOW_ICON} ${VC_TRAY_ICON}
  COMMENT "Embedding the page from ${VC_PAGE_DIST}" VERBATIM)

file(GLOB _shell_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/src/*.cpp)
add_library(vc_desktop_shell STATIC ${_shell_src})
add_dependencies(vc_libraries vc_desktop_shell)
if(VC_UNITY)
  cmake_language(DEFER CALL vc_unity_library vc_desktop_shell)
endif()
target_include_directories(vc_desktop_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/shell/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shell/src)
# The page as compiled in (shell::embedded_assets): a library of its own that the wiring passes on to the
# programs, so that only they wait for the page's build, not the sources of the shell and the wiring. The built
# page (VC_PAGE_STAMP changes with every page build) is embedded after it is built.
add_library(vc_desktop_page STATIC ${_embedded})
target_include_directories(vc_desktop_page PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shell/include)
if(TARGET vc_page)
  add_dependencies(vc_desktop_page vc_page)
endif()
target_link_libraries(vc_desktop_shell PRIVATE proxy_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR
  PkgConfig::BROTLI PkgConfig::X11 nlohmann_json::nlohmann_json Threads::Threads)
# Its opener is the program's platform::Opener.
target_link_libraries(vc_desktop_shell PUBLIC vc_platform)
# Developer tools in the web view only where someone debugs.
target_compile_definitions(vc_desktop_shell PRIVATE $<$<CONFIG:Debug>:VC_SHELL_DEVTOOLS=1>)

# The shell's tests: each program runs under Xvfb and its own D-Bus session, with HOME and XDG_* in a fresh
# folder (tests/support/gui-session).
if(VC_BUILD_TESTS)
  pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
  # The tests show the stand-in page, whatever page the program embeds: its content is what they check.
  file(GLOB_RECURSE _stand_in_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/page-stand-in/*")
  set(_stand_in ${CMAKE_CURRENT_BINARY_DIR}/generated/stand_in_page.cpp)
  add_custom_command(OUTPUT ${_stand_in}
    COMMAND vc_embed_assets "${CMAKE_CURRENT_SOURCE_DIR}/page-stand-in" "${VC_WINDOW_ICON}" "${VC_TRAY_ICON}"
      ${_stand_in} stand_in_page
    DEPENDS vc_embed_assets ${_stand_in_files} ${VC_WINDOW_ICON} ${VC_TRAY_ICON}
    COMMENT "Embedding the stand-in page for the shell's tests" VERBATIM)
  # Compiled once for all the shell's test programs.
  add_library(vc_stand_in_page STATIC ${_stand_in})
  target_link_libraries(vc_stand_in_page PRIVATE vc_desktop_shell)
  file(GLOB _shell_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/*_test.cpp)
  foreach(_t IN LISTS _shell_tests)
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe vc_desktop_shell_${_n})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE vc_desktop_shell vc_stand_in_page vc_test_temp_dir PkgConfig::GTK3
      PkgConfig::CAIRO PkgConfig::BROTLI nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
    if(_n STREQUAL "assets_test")
      # It reads the program's page too.
      target_link_libraries(${_exe} PRIVATE vc_desktop_page)
    endif()
    if(_n STREQUAL "page_calls_test")
      # The page's calls through the program's own dispatcher.
      target_link_libraries(${_exe} PRIVATE vc_desktop_lib vc_runtime vc_test_temp_dir)
    endif()
    vc_test_code(${_exe})
    vc_test_program(${_exe})
    add_test(NAME ${_exe} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gui-session $<TARGET_FILE:${_exe}>)
    set_tests_properties(${_exe} PROPERTIES LABELS ${_exe} TIMEOUT 600
      ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
  endforeach()
endif()
