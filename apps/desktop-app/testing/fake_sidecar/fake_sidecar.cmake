# The fake sidecar: a real child process for the supervisor's tests, on both targets.
add_executable(tessaryn-fake-sidecar ${CMAKE_CURRENT_LIST_DIR}/fake_sidecar.cpp)
target_link_libraries(tessaryn-fake-sidecar PRIVATE tessaryn_base dep_net)
