# The fake packaged runtime of the MCP proxy and the proxy host (the agent's proxy mode with a
# loopback test signer), built for both targets; the proxy tests start them as real processes.
add_executable(tessaryn-fake-mcp-runtime ${CMAKE_CURRENT_LIST_DIR}/fake_mcp_runtime.cpp)
target_link_libraries(tessaryn-fake-mcp-runtime PRIVATE dep_headers)
if(WIN32)
  target_link_libraries(tessaryn-fake-mcp-runtime PRIVATE ws2_32 shell32)
endif()
add_executable(tessaryn-mcp-proxy-host ${CMAKE_CURRENT_LIST_DIR}/mcp_proxy_host.cpp)
# Linked as the agent program is, so that its start costs what the real one does.
tessaryn_agent_program(tessaryn-mcp-proxy-host)
if(WIN32)
  # The same host as a GUI program, as tessaryn-desktop.exe is: a console child it starts would get
  # a window of its own unless the start says otherwise.
  add_executable(tessaryn-mcp-proxy-host-gui ${CMAKE_CURRENT_LIST_DIR}/mcp_proxy_host.cpp)
  tessaryn_agent_program(tessaryn-mcp-proxy-host-gui)
  target_link_options(tessaryn-mcp-proxy-host-gui PRIVATE -mwindows)
endif()
