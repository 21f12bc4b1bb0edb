wn_test(test_media_preparation SOURCES test_media_preparation.cpp LIBS wn_transfer Qt6::Gui)
wn_test(test_pdf_send SOURCES test_pdf_send.cpp LIBS wispernest_lib)
wn_test(test_file_send_sheet_render SOURCES test_file_send_sheet_render.cpp LIBS wispernest_lib)
foreach(t test_media_preparation test_pdf_send)
  target_compile_definitions(${t} PRIVATE WN_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
endforeach()
target_compile_definitions(test_file_send_sheet_render PRIVATE WN_SCREENS_DIR="${PROJECT_BINARY_DIR}/screens")

# A PDF sent smaller between two app instances on lab hosts (needs root and
# iproute2; exits 77, skipped, where the lab cannot be built).
find_program(WN_PYTHON3 NAMES python3 REQUIRED)
add_test(NAME lab_pdf_e2e
         COMMAND ${WN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/lab/test_pdf_e2e.py --build ${PROJECT_BINARY_DIR})
set_tests_properties(lab_pdf_e2e PROPERTIES
  SKIP_RETURN_CODE 77 LABELS lab RUN_SERIAL TRUE TIMEOUT 240 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
