# Source globs per folder: <name>_linux.cpp builds only on Linux, <name>_win.cpp only on Windows.
function(tessaryn_glob out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  if(WIN32)
    list(FILTER all EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER all EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Precompiled headers (TESSARYN_PCH, see build-speed.cmake): two header sets, each compiled once in
# a small target of its own that every other target reuses: the product's and the tests' (the same
# plus GoogleTest).
set(TESSARYN_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
  <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>
  [["base/toml.hpp"]])
set(TESSARYN_TEST_PCH_HEADERS ${TESSARYN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The two header sets, each compiled by a target holding one empty source.
function(tessaryn_pch_target name)
  set(source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds the precompiled headers that the other targets reuse.\n")
  endif()
  add_library(${name} STATIC ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/apps/desktop-app)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# TARGET reuses the product's precompiled header, or the tests' with TEST.
function(tessaryn_precompile target)
  cmake_parse_arguments(arg "TEST" "" "" ${ARGN})
  if(NOT TESSARYN_PCH)
    return()
  endif()
  if(arg_TEST)
    set(provider tessaryn_test_pch)
  else()
    set(provider tessaryn_pch)
  endif()
  if(NOT TARGET ${provider})
    if(arg_TEST)
      tessaryn_pch_target(${provider} dep_headers dep_gtest)
      target_precompile_headers(${provider} PRIVATE ${TESSARYN_TEST_PCH_HEADERS})
    else()
      tessaryn_pch_target(${provider} dep_headers)
      target_precompile_headers(${provider} PRIVATE ${TESSARYN_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${provider})
endfunction()

# Unity builds: several sources of a target compiled as one, so that the headers they share are
# parsed, and the templates they share instantiated, once per batch. scripts/unity-batches.py
# keeps sources that define the same name at namespace scope in different batches, and names the
# sources relative to the tree (CMake's own unity files hold absolute paths), so that another clone
# still hits the compiler cache.
option(TESSARYN_UNITY "Compile the sources of the libraries and test executables in batches" ON)
set(TESSARYN_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")
if(TESSARYN_UNITY)
  # The system's Python first: it runs once per target at every configure, and a version
  # manager's shim in front of it takes ten times as long to start.
  find_program(TESSARYN_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
endif()

# Sets OUT to the sources TARGET compiles: the given sources themselves, or their batches, each
# source after PRELUDE (lines of text, @STEM@ for the source's file name without extension, or empty),
# BATCH sources per batch (TESSARYN_UNITY_BATCH when not given).
function(tessaryn_unity_sources out target)
  cmake_parse_arguments(arg "" "PRELUDE;BATCH" "SOURCES" ${ARGN})
  if(NOT arg_BATCH)
    set(arg_BATCH ${TESSARYN_UNITY_BATCH})
  endif()
  if(NOT TESSARYN_UNITY)
    set(${out} ${arg_SOURCES} PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${TESSARYN_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/unity-batches.py ${CMAKE_SOURCE_DIR}
      ${CMAKE_BINARY_DIR}/unity ${target} ${arg_BATCH} "${arg_PRELUDE}" ${arg_SOURCES}
    OUTPUT_VARIABLE batches OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" batches "${batches}")
  # A source that comes to define a name another of its batch defines moves to another batch.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_SOURCES})
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# A static library NAME of SOURCES, compiled in batches.
function(tessaryn_library name)
  set(batch ${TESSARYN_UNITY_BATCH})
  # MinGW's assembler (binutils 2.40) cannot write an object whose string table passes 10 MB, and
  # every inline function's sections carry its mangled name there: eight sidecar sources pass it
  # since the loopback client reads through wiping buffers.
  if(WIN32 AND batch GREATER 6)
    set(batch 6)
  endif()
  tessaryn_unity_sources(compiled ${name} BATCH ${batch} SOURCES ${ARGN})
  add_library(${name} STATIC ${compiled})
  tessaryn_unity(${name})
endfunction()

function(tessaryn_unity target)
  if(TESSARYN_UNITY)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    # g++ takes an included source for a header and warns of every template instantiated with
    # one of its local types.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    # A batch holds more sections than a plain COFF object may.
    if(WIN32)
      target_compile_options(${target} PRIVATE -Wa,-mbig-obj)
    endif()
  endif()
endfunction()

# The test suites (TEST, TEST_F, TEST_P, TYPED_TEST) that SOURCES define, each once, in the order
# found, with the source files that define each: sets <out> to the suites and <out>_<Suite> to their
# files. Disabled tests (run only as workers of other tests) make no suite.
function(tessaryn_test_suites out)
  set(suites)
  foreach(src ${ARGN})
    file(READ ${src} text)
    string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]*,[ \t\r\n]*[A-Za-z0-9_]+"
      found "${text}")
    foreach(match ${found})
      string(REGEX REPLACE "^[A-Z_]+\\([ \t\r\n]*([A-Za-z0-9_]+)[ \t\r\n]*,[ \t\r\n]*([A-Za-z0-9_]+)$" "\\1;\\2" parts "${match}")
      list(GET parts 0 suite)
      list(GET parts 1 test)
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      if(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        set(files_${suite})
      endif()
      if(NOT src IN_LIST files_${suite})
        list(APPEND files_${suite} ${src})
      endif()
    endforeach()
  endforeach()
  set(${out} ${suites} PARENT_SCOPE)
  foreach(suite ${suites})
    set(${out}_${suite} ${files_${suite}} PARENT_SCOPE)
  endforeach()
  # A new suite in a test file gets its own ctest entry at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
endfunction()

# One test executable NAME from SOURCES (linked to LIBS), registered with ctest once per suite as
# NAME.Suite, so that a failure names its suite and every suite runs in a process of its own. The
# suites of one source file share a lock: they ran in one process before and may rely on holding
# the machine-wide names (pipes, registry keys, the clipboard) their file uses. NAME.other_suites
# runs whatever the scan missed, so no test is ever left out; it is reported as skipped when empty.
function(tessaryn_test_executable name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # GoogleMock first: a source's global `using namespace tessaryn` would otherwise make its
  # `testing` ambiguous in a later source's first include of it.
  tessaryn_unity_sources(compiled ${name} PRELUDE "#include <gmock/gmock.h>" SOURCES ${arg_SOURCES})
  add_executable(${name} ${compiled})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} dep_gtest)
  # Line tables only: a failure's stack still names its lines, and the test batches, the largest
  # objects of the build, compile about a sixth faster.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-g1>)
  tessaryn_precompile(${name} TEST)
  tessaryn_unity(${name})
  set_property(GLOBAL APPEND PROPERTY TESSARYN_TEST_EXECUTABLES ${name})

  set(tests ${arg_SOURCES})
  list(FILTER tests INCLUDE REGEX "_test(_linux|_win)?\\.cpp$")
  tessaryn_test_suites(suites ${tests})
  set(registered)
  set(listed)
  foreach(suite ${suites})
    set(test ${name}.${suite})
    set(filter ${suite}.*:*/${suite}.*:${suite}/*.*)
    add_test(NAME ${test} COMMAND ${name} --gtest_filter=${filter})
    set(locks)
    foreach(src ${suites_${suite}})
      get_filename_component(stem ${src} NAME_WE)
      list(APPEND locks test_file_${stem})
      set_property(GLOBAL APPEND PROPERTY TESSARYN_TESTS_OF_${stem} ${test})
    endforeach()
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK ${locks})
    list(APPEND registered ${test})
    list(APPEND listed ${filter})
  endforeach()
  list(JOIN listed ":" excluded)
  set(rest ${name}.other_suites)
  if(excluded)
    add_test(NAME ${rest} COMMAND ${name} --gtest_filter=-${excluded})
  else()
    add_test(NAME ${rest} COMMAND ${name})
  endif()
  list(APPEND registered ${rest})
  # A suite that exists only on the other system, or the rest when the scan missed nothing.
  set_tests_properties(${registered} PROPERTIES TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "Running 0 tests from 0 test suites\\.[\r\n]+\\[==========\\] 0 tests from 0 test suites ran")
  if(arg_LABELS)
    set_tests_properties(${registered} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARYN_TESTS_OF_${name} ${registered})
endfunction()

# The tests of folder DIR in one executable PREFIX_tests, with the folder's other sources (test
# helpers) in a library of their own. Tests that open real windows (gtk_*_test_linux.cpp) get an
# executable of their own, labelled gui, which the sanitizer build neither builds nor runs.
function(tessaryn_tests prefix dir)
  tessaryn_glob(sources ${dir})
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test(_linux|_win)?\\.cpp$")
  set(helpers ${sources})
  list(FILTER helpers EXCLUDE REGEX "_test(_linux|_win)?\\.cpp$")
  set(libs ${ARGN})
  if(helpers)
    add_library(${prefix}_test_helpers STATIC ${helpers})
    target_link_libraries(${prefix}_test_helpers PUBLIC ${ARGN} dep_gtest)
    tessaryn_precompile(${prefix}_test_helpers TEST)
    set(libs ${prefix}_test_helpers ${ARGN})
  endif()
  set(gui ${tests})
  list(FILTER gui INCLUDE REGEX "/gtk_[^/]*_test_linux\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "/gtk_[^/]*_test_linux\\.cpp$")
  if(tests)
    tessaryn_test_executable(${prefix}_tests SOURCES ${tests} LIBS ${libs})
  endif()
  if(gui AND NOT TESSARYN_SANITIZE)
    tessaryn_test_executable(${prefix}_gui_tests SOURCES ${gui} LIBS ${libs} LABELS gui)
    # The window tests' own session bus and notification service use GLib directly.
    if(TARGET PkgConfig::SHELL_GUI)
      target_link_libraries(${prefix}_gui_tests PRIVATE PkgConfig::SHELL_GUI)
    endif()
    # Their suites take turns on one lock and take the better part of a minute: started last, as
    # a fresh clone (no timings of an earlier run) would, they run alone at the end.
    tessaryn_test_property(${prefix}_gui_tests COST 30)
  endif()
endfunction()

# Adds VALUES to the ctest PROPERTY of the tests of one test source file, named by its file name
# without extension (`win32_webview_test_win`), or of one test executable (`observer_tests`). Call
# after the tessaryn_tests that registers them; a file that does not build on this system is skipped.
function(tessaryn_test_property name property)
  get_property(tests GLOBAL PROPERTY TESSARYN_TESTS_OF_${name})
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ${property} ${ARGN})
  endif()
endfunction()

# Every test executable is built after PROGRAMS, the real processes its tests start (found beside it).
function(tessaryn_test_programs)
  get_property(executables GLOBAL PROPERTY TESSARYN_TEST_EXECUTABLES)
  foreach(program ${ARGN})
    if(TARGET ${program})
      foreach(executable ${executables})
        add_dependencies(${executable} ${program})
      endforeach()
    endif()
  endforeach()
endfunction()
