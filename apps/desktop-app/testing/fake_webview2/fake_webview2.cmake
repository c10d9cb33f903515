# The fake WebView2 runtime library (Windows only): the shell's web view tests register it in
# their Wine prefix as an installed runtime.
if(WIN32)
  add_library(tessaryn_fake_webview2 SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_webview2.cpp)
  set_target_properties(tessaryn_fake_webview2 PROPERTIES OUTPUT_NAME EmbeddedBrowserWebView PREFIX "")
  target_link_libraries(tessaryn_fake_webview2 PRIVATE ole32 user32)
endif()
