# The idle service of bench/supervisor_bench.py. It needs no benchmark library, so it is
# defined before the Google Benchmark check can end this directory.
add_executable(tolvane_kit_bench_idle ${CMAKE_CURRENT_LIST_DIR}/idle.cpp)
set_target_properties(tolvane_kit_bench_idle PROPERTIES OUTPUT_NAME bench_idle)
target_link_libraries(tolvane_kit_bench_idle PRIVATE tolvane_kit_flags)
