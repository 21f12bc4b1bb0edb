wn_test(test_cli_args SOURCES test_cli_args.cpp LIBS wn_cli)
wn_test(test_command_channel SOURCES test_command_channel.cpp common/send_stand_in.h LIBS wn_cli Qt6::Concurrent)
# The command users type links none of the window's libraries.
add_test(NAME cli_no_display_libraries
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/check-no-display-libraries $<TARGET_FILE:wispernest>)
