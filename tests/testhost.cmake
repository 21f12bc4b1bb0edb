# wispernest-testhost: the shipped app plus a control channel on a local
# socket for end-to-end tests (tests/lab/). Every .cpp in tests/testhost/ is
# linked in, so a subsystem adds its test facts by adding a file there.
file(GLOB _testhost_srcs CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/testhost/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/testhost/*.h)
add_executable(wispernest-testhost ${_testhost_srcs})
target_include_directories(wispernest-testhost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testhost)
target_link_libraries(wispernest-testhost PRIVATE wispernest_lib Qt6::Quick Qt6::Network Qt6::Test)
set_target_properties(wispernest-testhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
