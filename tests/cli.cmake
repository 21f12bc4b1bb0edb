wn_test(test_cli_args SOURCES test_cli_args.cpp LIBS wn_cli)
wn_test(test_command_channel SOURCES test_command_channel.cpp common/send_stand_in.h LIBS wn_cli Qt6::Concurrent)
