# The idle service of bench/supervisor_bench.py. It needs no benchmark library, so it is
# defined before the Google Benchmark check can end this directory.
add_executable(bench_idle ${CMAKE_CURRENT_LIST_DIR}/idle.cpp)
target_link_libraries(bench_idle PRIVATE kit_flags)
