wn_test(test_main_page_state SOURCES test_main_page_state.cpp LIBS wispernest_lib)
wn_test(test_toast_overlay SOURCES test_toast_overlay.cpp LIBS wispernest_lib)
wn_test(test_main_window_render SOURCES test_main_window_render.cpp LIBS wispernest_lib)
target_compile_definitions(test_main_window_render PRIVATE
  WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
wn_test(test_app_locale SOURCES test_app_locale.cpp LIBS wispernest_lib)
