wn_test(test_receive_mode SOURCES test_receive_mode.cpp LIBS wispernest_lib)
wn_test(test_pin_dialog_render SOURCES test_pin_dialog_render.cpp LIBS wispernest_lib ZXing::ZXing)
target_compile_definitions(test_pin_dialog_render PRIVATE WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
