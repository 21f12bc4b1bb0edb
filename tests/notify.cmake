# Desktop notices against a stand-in notification service on a private bus.
wn_test(test_desktop_notices SOURCES test_desktop_notices.cpp LIBS wispernest_lib Qt6::DBus)
# The incoming file's dialog over another page, rendered.
wn_test(test_request_over_page_render SOURCES test_request_over_page_render.cpp LIBS wispernest_lib)
target_compile_definitions(test_request_over_page_render PRIVATE WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")
