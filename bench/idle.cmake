# The idle service of bench/supervisor_bench.py. It needs no benchmark library, so it is
# defined before the Google Benchmark check can end this directory.
add_executable(tolvane_kit_bench_idle ${CMAKE_CURRENT_LIST_DIR}/idle.cpp)
set_target_properties(tolvane_kit_bench_idle PROPERTIES OUTPUT_NAME bench_idle)
target_link_libraries(tolvane_kit_bench_idle PRIVATE tolvane_kit_flags)

# The floors of the benchmarks are small C programs; C is enabled here only, for them.
include(CheckLanguage)
check_language(C)
if(CMAKE_C_COMPILER)
  enable_language(C)
endif()

# A floor program OUTPUT from SOURCE (in this directory), built when there is a C compiler;
# without one, says that the floor of USED_BY is not built.
function(tolvane_kit_c_floor target source output used_by)
  if(NOT CMAKE_C_COMPILER)
    message(STATUS "No C compiler: ${output}, the floor of ${used_by}, is not built")
    return()
  endif()
  add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# The floor of bench/control_bench.py: a C program that sends SIGHUP to the id in a pid file.
tolvane_kit_c_floor(tolvane_kit_bench_sighup sighup.c bench_sighup control_bench.py)

# The memory floor of bench/scale_bench.py: a supervisor in C that only starts, kills and
# restarts its one child.
tolvane_kit_c_floor(tolvane_kit_bench_idle_floor idle_floor.c idle_floor scale_bench.py)
