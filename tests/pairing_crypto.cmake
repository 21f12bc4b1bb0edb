wn_test(test_file_crypto SOURCES test_file_crypto.cpp LIBS wn_pairing)
wn_test(test_session_pair SOURCES test_session_pair.cpp LIBS wn_pairing)
wn_test(test_piece_crypto SOURCES test_piece_crypto.cpp LIBS wn_pairing)
