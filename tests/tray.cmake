# The window's life (closing to the background, a hidden start), start at
# login, and the tray icon under a real tray host.
wn_test(test_window_life SOURCES test_window_life.cpp LIBS wispernest_lib)

# Runs on a private display with a real tray host (tray_host/
# run-with-tray-host: Xvfb and trayer); skipped where either is missing.
add_executable(test_tray_icon test_tray_icon.cpp)
target_link_libraries(test_tray_icon PRIVATE wn_testsupport wispernest_lib Qt6::Widgets)
target_compile_definitions(test_tray_icon PRIVATE WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
add_test(NAME test_tray_icon
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tray_host/run-with-tray-host $<TARGET_FILE:test_tray_icon>)
set_tests_properties(test_tray_icon PROPERTIES
  ENVIRONMENT "QT_LOGGING_RULES=qt.qpa.*=false"
  SKIP_RETURN_CODE 77
  TIMEOUT 120)
