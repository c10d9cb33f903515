# The tray's built-in images, compiled into tessaryn_agent_app as byte arrays: the tray glyph (made
# from the application icon by make_icons.py) and the application icon the front end ships.
# Included from apps/desktop-app/CMakeLists.txt after the tessaryn_agent_app target exists.
set(_tessaryn_tray_png ${CMAKE_CURRENT_LIST_DIR}/tray-icon.png)
set(_tessaryn_app_png ${CMAKE_CURRENT_LIST_DIR}/../../frontend/public/icon.png)
set(_tessaryn_images_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/tray_images.cpp)
add_custom_command(
  OUTPUT ${_tessaryn_images_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_tessaryn_images_cpp} -DTRAY=${_tessaryn_tray_png} -DAPP=${_tessaryn_app_png}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_images.cmake
  DEPENDS ${_tessaryn_tray_png} ${_tessaryn_app_png} ${CMAKE_CURRENT_LIST_DIR}/embed_images.cmake
  COMMENT "Embedding the tray and application images"
  VERBATIM)
target_sources(tessaryn_agent_app PRIVATE ${_tessaryn_images_cpp})
