wn_test(test_history_page SOURCES test_history_page.cpp LIBS wispernest_lib)
wn_test(test_history_page_render SOURCES test_history_page_render.cpp LIBS wispernest_lib)
target_compile_definitions(test_history_page_render PRIVATE WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
