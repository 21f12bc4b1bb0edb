# The Debian package: built with CPack from this tree, unpacked and run
# (label "package").
add_test(NAME package_deb
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check-deb ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 300)
