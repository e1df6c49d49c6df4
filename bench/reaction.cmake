# The two programs of bench/reaction_bench.py. Neither needs the benchmark library, so they
# are defined before the Google Benchmark check can end this directory.

# The service, linked as the demo is (the C++ runtime in the program, unused sections
# dropped), so that its start costs what a demo task's start costs.
add_executable(tolvane_kit_bench_reaction_host ${CMAKE_CURRENT_LIST_DIR}/reaction_host.cpp)
set_target_properties(tolvane_kit_bench_reaction_host PROPERTIES OUTPUT_NAME bench_reaction_host)
target_link_libraries(tolvane_kit_bench_reaction_host PRIVATE tolvane quillet tolvane_kit_flags)
if(TOLVANE_KIT_SANITIZE STREQUAL "" AND NOT BUILD_SHARED_LIBS)
  target_link_options(tolvane_kit_bench_reaction_host PRIVATE -static-libstdc++ -static-libgcc)
  target_sources(tolvane_kit_bench_reaction_host
                 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../demo/terminate.cpp)
endif()
target_compile_options(tolvane_kit_bench_reaction_host PRIVATE -ffunction-sections
                                                               -fdata-sections)
target_link_options(tolvane_kit_bench_reaction_host PRIVATE -Wl,--gc-sections)

# The floor supervisor, in C like the floor of the control command (see idle.cmake).
tolvane_kit_c_floor(tolvane_kit_bench_floor_supervisor floor_supervisor.c bench_floor_supervisor
                    reaction_bench.py)
