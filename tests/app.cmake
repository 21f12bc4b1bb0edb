wn_test(test_ocean_theme SOURCES test_ocean_theme.cpp LIBS wn_app)
wn_test(test_toast_service SOURCES test_toast_service.cpp LIBS wn_app)
