# Installs the build into a scratch prefix, then configures, builds and runs the consumer project
# against it. Variables: BUILD_DIR, CONSUMER_DIR, WORK_DIR.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/scratch")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
# The consumer must not see the build tree's data folder: only the installed one.
unset(ENV{DM_DATA_DIR})
step(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
     -DCMAKE_BUILD_TYPE=Release)
step(${CMAKE_COMMAND} --build "${WORK_DIR}/build" -j 2)
execute_process(COMMAND "${WORK_DIR}/build/consumer" "${WORK_DIR}/scratch" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "consumer failed (${status}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "data from ${WORK_DIR}/prefix/")
  message(FATAL_ERROR "consumer did not use the installed data folder:\n${out}")
endif()
message(STATUS "${out}")
file(REMOVE_RECURSE "${WORK_DIR}")
