# Installs a build into a scratch prefix, then configures, builds and runs the consumer project against
# it. Variables: BUILD_DIR (the build to install), CONSUMER_DIR, WORK_DIR. With SOURCE_DIR and LIBDIR, the
# project is first configured and built afresh with CMAKE_INSTALL_LIBDIR=${LIBDIR} (Debian's multi-arch
# lib/x86_64-linux-gnu, say), and the installed programs must run too. The consumer is also built with the
# compiler and pkg-config alone (CXX), and the SONAMEs are checked (SOVERSION).
file(REMOVE_RECURSE "${WORK_DIR}/prefix" "${WORK_DIR}/build" "${WORK_DIR}/scratch")
file(MAKE_DIRECTORY "${WORK_DIR}/scratch")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

if(SOURCE_DIR)
  # No build type: no optimisation and no debug information, the quickest build (and ccache finds its
  # objects again wherever the build folder is).
  set(BUILD_DIR "${WORK_DIR}/project")
  step(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -DCMAKE_BUILD_TYPE=None
       "-DCMAKE_INSTALL_LIBDIR=${LIBDIR}" -DDM_BUILD_TESTS=OFF -DDM_BUILD_BENCH=OFF)
  step(${CMAKE_COMMAND} --build "${BUILD_DIR}" -j 2)
endif()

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
if(NOT out MATCHES "data from ${WORK_DIR}/prefix/share/dm")
  message(FATAL_ERROR "consumer did not use the installed data folder:\n${out}")
endif()
message(STATUS "${out}")

if(LIBDIR)
  if(NOT EXISTS "${WORK_DIR}/prefix/${LIBDIR}/libpivotlane.so")
    message(FATAL_ERROR "the libraries are not installed in ${WORK_DIR}/prefix/${LIBDIR}")
  endif()
  # The installed programs find the installed libraries (and with them the data) on their own.
  foreach(program dm-switch dm-armsim)
    execute_process(COMMAND "${WORK_DIR}/prefix/bin/${program}" --help RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "installed ${program} --help failed (${status}):\n${out}\n${err}")
    endif()
  endforeach()
endif()

# The same program built by hand from what pkg-config says, as a Makefile or another build system would.
set(prefix "${WORK_DIR}/prefix")
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
execute_process(COMMAND pkg-config --cflags --libs dm RESULT_VARIABLE status OUTPUT_VARIABLE flags
                ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the installed package dm:\n${err}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
step(${CXX} -std=c++20 -o "${WORK_DIR}/pc-consumer" "${CONSUMER_DIR}/main.cpp" ${flags}
     "-Wl,-rpath,${prefix}/${LIBDIR}")
execute_process(COMMAND "${WORK_DIR}/pc-consumer" "${WORK_DIR}/scratch" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "data from ${prefix}/")
  message(FATAL_ERROR "pkg-config consumer failed (${status}):\n${out}\n${err}")
endif()

# The programs and their bash completions are installed with the libraries.
foreach(program dm-switch dm-armsim dm-topology)
  if(NOT EXISTS "${prefix}/bin/${program}" OR NOT EXISTS "${prefix}/share/bash-completion/completions/${program}")
    message(FATAL_ERROR "${program} or its bash completion is not installed under ${prefix}")
  endif()
endforeach()

# Each library's SONAME is lib<name>.so.<SOVERSION>, and the installed link name points at it.
string(REPLACE "." "\\." soversion "${SOVERSION}")
foreach(library pivotlane mortarkit dmplatform)
  execute_process(COMMAND objdump -p "${prefix}/${LIBDIR}/lib${library}.so" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "SONAME +lib${library}\\.so\\.${soversion}\n")
    message(FATAL_ERROR "lib${library}.so: SONAME is not lib${library}.so.${SOVERSION}:\n${dynamic}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
