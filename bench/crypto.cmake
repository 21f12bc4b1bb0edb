add_executable(crypto_bench crypto_bench.cpp)
target_link_libraries(crypto_bench PRIVATE wn_pairing OpenSSL::Crypto)
