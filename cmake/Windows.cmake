# The Windows build, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake) and tested under
# Wine. So far it holds the printer device layer with its Windows back end and that back end's
# tests; the other layers join as their Windows back ends are written. Platform back ends are
# sibling files of the same folder: here the Linux ones (Cups*.cpp) are left out, on Linux the
# Windows ones (Win*.cpp).

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Wide-character API throughout; windows.h without its min/max macros and rarely used parts.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# The C++ and thread runtimes linked in, so the programs need no mingw DLLs beside them.
add_link_options(-static)

file(GLOB VLPT_PRINTERS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/engines/printers/*.cpp)
list(FILTER VLPT_PRINTERS_SOURCES EXCLUDE REGEX "/Cups[A-Za-z]*\\.cpp$")
add_library(vlpt_printers STATIC ${VLPT_PRINTERS_SOURCES})
target_include_directories(vlpt_printers PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vlpt_printers PUBLIC winspool gdi32)

if(VLPT_BUILD_TESTS)
  # GoogleTest from Debian's sources (the googletest package), built for Windows with the rest.
  set(VLPT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VLPT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # One program for the Windows tests: scripts/wine-tests.sh and the Linux build's ctest run it
  # under Wine against the private cupsd of the test environment (tests/windows/CMakeLists.txt).
  file(GLOB VLPT_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
  add_executable(test_windows ${VLPT_WINDOWS_TEST_SOURCES})
  target_link_libraries(test_windows PRIVATE vlpt_printers GTest::gtest)
  target_include_directories(test_windows PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(test_windows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
