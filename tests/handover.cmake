wn_test(test_handover SOURCES test_handover.cpp LIBS wispernest_lib Qt6::Concurrent)
wn_test(test_handover_drop SOURCES test_handover_drop.cpp LIBS wispernest_lib)
target_compile_definitions(test_handover_drop PRIVATE
  WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
