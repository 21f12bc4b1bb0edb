# One subnet sweep inside a lab host: wall time, devices found, peak memory
# and open descriptors. Driven by bench/sweep_bench.py; not a CTest test.
add_executable(sweep_bench sweep_bench.cpp)
target_link_libraries(sweep_bench PRIVATE wn_presence QCoro6::Network)
