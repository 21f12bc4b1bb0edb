wn_test(test_active_transfers SOURCES test_active_transfers.cpp LIBS wispernest_lib)
wn_test(test_connection_page SOURCES test_connection_page.cpp common/send_stand_in.h LIBS wispernest_lib)
wn_test(test_send_job SOURCES test_send_job.cpp common/send_stand_in.h LIBS wispernest_lib)
wn_test(test_http_client_stall SOURCES test_http_client_stall.cpp LIBS wn_net)
