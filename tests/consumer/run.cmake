# Installs the build tree into a scratch prefix, configures and builds the consumer project
# against it, and runs the result.
file(REMOVE_RECURSE ${KIT_SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${KIT_BINARY_DIR} --prefix ${KIT_SCRATCH}/prefix
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${KIT_CONSUMER_DIR} -B ${KIT_SCRATCH}/build
                        -DCMAKE_PREFIX_PATH=${KIT_SCRATCH}/prefix -DCMAKE_CXX_COMPILER=${KIT_CXX}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${KIT_SCRATCH}/build/consumer ${KIT_SCRATCH}/out.log RESULT_VARIABLE rc)
file(READ ${KIT_SCRATCH}/out.log line)
if(rc OR NOT line MATCHES "\\] consumer : debug - installed 1\n$")
  message(FATAL_ERROR "consumer run failed (${rc}): '${line}'")
endif()
