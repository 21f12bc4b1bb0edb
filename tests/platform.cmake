wn_test(test_app_clock SOURCES test_app_clock.cpp LIBS wn_platform)
wn_test(test_preferences_store SOURCES test_preferences_store.cpp LIBS wn_platform)
wn_test(test_platform_network SOURCES test_platform_network.cpp LIBS wn_platform)
