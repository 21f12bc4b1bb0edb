# Lint checks over the sources (label "lint").

# C++ formatting as .clang-format says (src/, tests/, fuzz/, bench/).
add_test(NAME format_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/format-check)
set_tests_properties(format_check PROPERTIES LABELS lint TIMEOUT 300)
