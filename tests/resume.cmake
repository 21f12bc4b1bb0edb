wn_test(test_resume SOURCES test_resume.cpp common/send_stand_in.h LIBS wispernest_lib)
