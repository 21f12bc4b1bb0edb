wn_test(test_transfer_history SOURCES test_transfer_history.cpp LIBS wn_storage)
wn_test(test_save_locations SOURCES test_save_locations.cpp LIBS wn_storage)
