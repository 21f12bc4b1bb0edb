wn_test(test_version_server SOURCES test_version_server.cpp LIBS wn_presence)
