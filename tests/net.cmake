wn_test(test_http SOURCES test_http.cpp LIBS wn_net)
