add_executable(media_bench media_bench.cpp)
target_link_libraries(media_bench PRIVATE wn_transfer Qt6::Gui)
