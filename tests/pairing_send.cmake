wn_test(test_sender_pairing SOURCES test_sender_pairing.cpp LIBS wispernest_lib)
wn_test(test_main_page_render SOURCES test_main_page_render.cpp LIBS wispernest_lib)
target_compile_definitions(test_main_page_render PRIVATE
  WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
