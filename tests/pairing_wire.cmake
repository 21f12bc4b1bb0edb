wn_test(test_wire_messages SOURCES test_wire_messages.cpp LIBS wn_pairing)
