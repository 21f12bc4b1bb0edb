wn_test(test_receive_mode SOURCES test_receive_mode.cpp LIBS wispernest_lib)
