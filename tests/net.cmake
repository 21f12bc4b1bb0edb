wn_test(test_http SOURCES test_http.cpp LIBS wn_net)
wn_test(test_tcp_connector SOURCES test_tcp_connector.cpp LIBS wn_net)
