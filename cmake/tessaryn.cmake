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

# Unity builds of the test executables: several test sources compiled as one, so that the headers
# they share are parsed, and the templates they share instantiated, once per batch. The batch files
# name their sources relative to the tree (CMake's own unity files hold absolute paths), so that
# another clone of the tree still hits the compiler cache.
option(TESSARYN_UNITY "Compile the test sources of each executable in batches" ON)
set(TESSARYN_UNITY_BATCH 8 CACHE STRING "Test sources per batch of a unity build")

# Sets OUT to the sources TARGET compiles: SOURCES themselves, or their batches.
function(tessaryn_unity_sources out target)
  if(NOT TESSARYN_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(text)
  set(count 0)
  list(LENGTH ARGN total)
  set(seen 0)
  foreach(src ${ARGN})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${src})
    # GoogleMock first: a source's global `using namespace tessaryn` would otherwise make its
    # `testing` ambiguous in a later source's first include of it.
    string(APPEND text "#include <gmock/gmock.h>\n#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL TESSARYN_UNITY_BATCH OR seen EQUAL total)
      list(LENGTH batches index)
      set(batch ${CMAKE_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(WRITE ${batch}.new "// Generated: a batch of test sources compiled as one.\n${text}")
      file(COPY_FILE ${batch}.new ${batch} ONLY_IF_DIFFERENT)
      file(REMOVE ${batch}.new)
      list(APPEND batches ${batch})
      set(text)
      set(count 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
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
  tessaryn_unity_sources(compiled ${name} ${arg_SOURCES})
  add_executable(${name} ${compiled})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} dep_gtest)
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
