# The web front end: npm installs and the Vite build run when their inputs change (once for every build
# tree: the work is shared in the source folder), and the six built files become a generated C++ table
# linked into the agent library.
set(TESSARYN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/apps/desktop-app/frontend)
find_program(TESSARYN_NODE node REQUIRED)
find_program(TESSARYN_NPM npm REQUIRED)

file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
  ${TESSARYN_FRONTEND_DIR}/src/* ${TESSARYN_FRONTEND_DIR}/public/*)
set(_frontend_inputs ${_frontend_sources}
  ${TESSARYN_FRONTEND_DIR}/index.html
  ${TESSARYN_FRONTEND_DIR}/vite.config.js
  ${TESSARYN_FRONTEND_DIR}/package.json
  ${TESSARYN_FRONTEND_DIR}/package-lock.json
  ${TESSARYN_FRONTEND_DIR}/tools/build-frontend.sh
  ${TESSARYN_FRONTEND_DIR}/tools/embed-frontend.mjs
  ${TESSARYN_FRONTEND_DIR}/tools/icon-art.mjs)
set(_frontend_table ${CMAKE_BINARY_DIR}/generated/frontend_assets.gen.cpp)

add_custom_command(
  OUTPUT ${_frontend_table}
  COMMAND bash ${TESSARYN_FRONTEND_DIR}/tools/build-frontend.sh ${_frontend_table}
  DEPENDS ${_frontend_inputs}
  COMMENT "Building the front end and embedding it"
  VERBATIM)

add_library(tessaryn_frontend_assets STATIC ${_frontend_table})
target_link_libraries(tessaryn_agent_app PUBLIC tessaryn_frontend_assets)

# Both builds decode the table: the Windows one serves it to WebView2.
target_link_libraries(tessaryn_agent_app PUBLIC dep_brotlidec)

# The front-end suites run in the plain Linux build only: Vitest in jsdom, then the page in Chromium as
# the agent serves it from its own table.
if(NOT WIN32 AND NOT TESSARYN_SANITIZE)
  add_executable(tessaryn-frontend-asset-server apps/desktop-app/agent/tests/asset_server/main.cpp)
  target_link_libraries(tessaryn-frontend-asset-server PRIVATE tessaryn_agent)

  add_test(NAME frontend_unit
    COMMAND ${TESSARYN_NPM} exec --offline -- vitest run
    WORKING_DIRECTORY ${TESSARYN_FRONTEND_DIR})
  add_test(NAME frontend_e2e
    COMMAND ${TESSARYN_NODE} e2e/run.mjs
      --server $<TARGET_FILE:tessaryn-frontend-asset-server>
      --artifacts ${CMAKE_BINARY_DIR}/frontend-e2e
    WORKING_DIRECTORY ${TESSARYN_FRONTEND_DIR})
  set_tests_properties(frontend_unit frontend_e2e PROPERTIES TIMEOUT 600 ENVIRONMENT "TZ=UTC;NO_COLOR=1")
  # Both start many processes of their own; keep them from overlapping each other.
  set_tests_properties(frontend_unit frontend_e2e PROPERTIES RESOURCE_LOCK frontend)
  # The two longest entries of the suite, one after the other: first in line, so that the rest
  # fills the other slots meanwhile.
  set_tests_properties(frontend_e2e PROPERTIES COST 60)
  set_tests_properties(frontend_unit PROPERTIES COST 40)
endif()
