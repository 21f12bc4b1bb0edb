# Lint checks over the sources (label "lint").

# C++ formatting as .clang-format says (src/, tests/, fuzz/, bench/).
add_test(NAME format_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/format-check)
set_tests_properties(format_check PROPERTIES LABELS lint TIMEOUT 300)

# qmllint over the views' module (qml/), with the module's own resources and
# generated type information; fails on every warning but the context properties'
# unqualified access, the failed imports of the modules registered from C++ and
# the known ones (scripts/qmllint says which).
add_test(NAME qmllint
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/qmllint
          --qmllint $<TARGET_FILE:Qt6::qmllint>
          --import ${PROJECT_BINARY_DIR}/qml_modules
          "--resource$<SEMICOLON>$<JOIN:$<TARGET_PROPERTY:wn_qml,_qt_generated_qrc_files>,$<SEMICOLON>--resource$<SEMICOLON>>"
          $<TARGET_PROPERTY:wn_qml,QT_QML_LINT_FILES>
  COMMAND_EXPAND_LISTS)
set_tests_properties(qmllint PROPERTIES LABELS lint TIMEOUT 300)
