# Third-party libraries as imported targets, the same names on both targets.
find_package(Threads REQUIRED)

# toml++ 3.3 with our one-line fix (scripts/tomlplusplus-3.3-whitespace.patch), for both targets;
# base/toml.hpp refuses to compile against the unpatched headers.
set(TESSARYN_TOML_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/patch-tomlplusplus.sh ${TESSARYN_TOML_INCLUDE}
  RESULT_VARIABLE _toml_patched)
if(NOT _toml_patched EQUAL 0)
  message(FATAL_ERROR "Could not prepare the toml++ headers (scripts/patch-tomlplusplus.sh)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/scripts/tomlplusplus-3.3-whitespace.patch ${CMAKE_SOURCE_DIR}/scripts/patch-tomlplusplus.sh)

if(WIN32)
  if(NOT DEFINED TESSARYN_MINGW_PREFIX)
    if(DEFINED ENV{TESSARYN_CACHE})
      set(_cache $ENV{TESSARYN_CACHE})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(_cache $ENV{XDG_CACHE_HOME}/tessaryn)
    else()
      set(_cache $ENV{HOME}/.cache/tessaryn)
    endif()
    set(TESSARYN_MINGW_PREFIX ${_cache}/mingw)
  endif()
  set(_p ${TESSARYN_MINGW_PREFIX})
  if(NOT EXISTS ${_p}/lib/libsodium.a OR NOT EXISTS ${_p}/lib/libbrotlidec.a)
    message(FATAL_ERROR "Windows libraries missing in ${_p}: run scripts/build-windows-libs.sh")
  endif()

  add_library(dep_headers INTERFACE)
  target_include_directories(dep_headers SYSTEM BEFORE INTERFACE ${TESSARYN_TOML_INCLUDE})
  target_include_directories(dep_headers SYSTEM INTERFACE ${_p}/headers)
  target_compile_definitions(dep_headers INTERFACE BOOST_ALL_NO_LIB TOML_HEADER_ONLY=1)

  add_library(dep_sodium STATIC IMPORTED)
  set_target_properties(dep_sodium PROPERTIES IMPORTED_LOCATION ${_p}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1)

  # Brotli's decoder (with its common part), built from Debian's source package.
  add_library(dep_brotlidec STATIC IMPORTED)
  set_target_properties(dep_brotlidec PROPERTIES IMPORTED_LOCATION ${_p}/lib/libbrotlidec.a
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include)
  # PCRE2 (8-bit code units), built by scripts/build-windows-libs.sh from Debian's source package.
  if(NOT EXISTS ${_p}/lib/libpcre2-8.a)
    message(FATAL_ERROR "PCRE2 missing in ${_p}: run scripts/build-windows-libs.sh")
  endif()
  add_library(dep_pcre2 STATIC IMPORTED)
  set_target_properties(dep_pcre2 PROPERTIES IMPORTED_LOCATION ${_p}/lib/libpcre2-8.a
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC=1)

  add_library(dep_gtest INTERFACE)
  target_include_directories(dep_gtest SYSTEM INTERFACE ${_p}/include)
  target_link_libraries(dep_gtest INTERFACE ${_p}/lib/libgmock.a ${_p}/lib/libgtest_main.a ${_p}/lib/libgtest.a)

  add_library(dep_net INTERFACE)
  target_link_libraries(dep_net INTERFACE ws2_32 mswsock)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  find_package(CURL REQUIRED)
  find_package(GTest REQUIRED)

  add_library(dep_headers INTERFACE)
  target_include_directories(dep_headers SYSTEM BEFORE INTERFACE ${TESSARYN_TOML_INCLUDE})
  target_compile_definitions(dep_headers INTERFACE TOML_HEADER_ONLY=1)

  add_library(dep_sodium INTERFACE)
  target_link_libraries(dep_sodium INTERFACE PkgConfig::SODIUM)

  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(dep_brotlidec INTERFACE)
  target_link_libraries(dep_brotlidec INTERFACE PkgConfig::BROTLIDEC)
  # PCRE2 (8-bit code units) from Debian's libpcre2-dev.
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  add_library(dep_pcre2 INTERFACE)
  target_link_libraries(dep_pcre2 INTERFACE PkgConfig::PCRE2)

  add_library(dep_gtest INTERFACE)
  target_link_libraries(dep_gtest INTERFACE GTest::gmock GTest::gtest_main)

  add_library(dep_net INTERFACE)
  add_library(dep_curl INTERFACE)
  target_link_libraries(dep_curl INTERFACE CURL::libcurl)
endif()
