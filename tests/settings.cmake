wn_test(test_settings_page SOURCES test_settings_page.cpp LIBS wispernest_lib)
wn_test(test_settings_page_render SOURCES test_settings_page_render.cpp LIBS wispernest_lib)
target_compile_definitions(test_settings_page_render PRIVATE
  WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
