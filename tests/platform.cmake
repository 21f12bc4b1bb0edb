wn_test(test_app_clock SOURCES test_app_clock.cpp LIBS wn_platform)
