# The fake control plane: a static library that platform and agent tests link.
file(GLOB fake_control_plane_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
# test_certificates.cpp stays a unit of its own: it alone carries the build folder's path.
list(REMOVE_ITEM fake_control_plane_sources ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp)
tessaryn_library(tessaryn_fake_control_plane ${fake_control_plane_sources})
target_sources(tessaryn_fake_control_plane PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp)
target_link_libraries(tessaryn_fake_control_plane PUBLIC tessaryn_platform tessaryn_test_support dep_net)
if(NOT WIN32)
  # TLS with throw-away certificates, made once per build folder.
  find_package(OpenSSL REQUIRED)
  set(_certs ${CMAKE_BINARY_DIR}/test-certificates)
  add_custom_command(
    OUTPUT ${_certs}/ca.pem ${_certs}/server.pem ${_certs}/server.key ${_certs}/foreign.pem ${_certs}/foreign.key
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_test_certificates.sh ${_certs}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_test_certificates.sh
    COMMENT "Making test TLS certificates")
  add_custom_target(tessaryn_test_certificates DEPENDS ${_certs}/ca.pem)
  add_dependencies(tessaryn_fake_control_plane tessaryn_test_certificates)
  target_link_libraries(tessaryn_fake_control_plane PUBLIC OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(tessaryn_fake_control_plane PRIVATE TESSARYN_FAKE_TLS=1)
  # The build folder's path reaches one small object only: the others stay cacheable across clones.
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS TESSARYN_TEST_CERT_DIR="${_certs}")
endif()
