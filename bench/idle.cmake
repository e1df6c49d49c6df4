# The idle service of bench/supervisor_bench.py. It needs no benchmark library, so it is
# defined before the Google Benchmark check can end this directory.
add_executable(tolvane_kit_bench_idle ${CMAKE_CURRENT_LIST_DIR}/idle.cpp)
set_target_properties(tolvane_kit_bench_idle PROPERTIES OUTPUT_NAME bench_idle)
target_link_libraries(tolvane_kit_bench_idle PRIVATE tolvane_kit_flags)

# The floor of bench/control_bench.py: a C program that sends SIGHUP to the id in a pid file.
# C is enabled here only, for this one program.
include(CheckLanguage)
check_language(C)
if(CMAKE_C_COMPILER)
  enable_language(C)
  add_executable(tolvane_kit_bench_sighup ${CMAKE_CURRENT_LIST_DIR}/sighup.c)
  set_target_properties(tolvane_kit_bench_sighup PROPERTIES OUTPUT_NAME bench_sighup)
  target_compile_options(tolvane_kit_bench_sighup PRIVATE -Wall -Wextra -Wpedantic)
else()
  message(STATUS "No C compiler: bench_sighup, the floor of control_bench.py, is not built")
endif()

# The memory floor of bench/scale_bench.py: a supervisor in C that only starts, kills and
# restarts its one child.
if(CMAKE_C_COMPILER)
  add_executable(tolvane_kit_bench_idle_floor ${CMAKE_CURRENT_LIST_DIR}/idle_floor.c)
  set_target_properties(tolvane_kit_bench_idle_floor PROPERTIES OUTPUT_NAME idle_floor)
  target_compile_options(tolvane_kit_bench_idle_floor PRIVATE -Wall -Wextra -Wpedantic)
else()
  message(STATUS "No C compiler: idle_floor, the floor of scale_bench.py, is not built")
endif()
