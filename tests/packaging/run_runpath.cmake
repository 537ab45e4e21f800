# Every executable and shared library of a build tree has a run path the
# loader never searches from the current directory (runpath.cmake); and the
# build tree's drcat, started in a directory holding a planted
# libgcc_s.so.1, does not load it.  Run with cmake -P and:
#   BUILD_DIR  the build tree        READELF  readelf
#   SKIP       the scratch directory of the other packaging tests
#   WORK_DIR   scratch directory (emptied first)
#   CC, DRCAT  a C compiler and the drcat executable (DRCAT may be empty)
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)

check_runpaths(${BUILD_DIR} ${READELF} SKIP ${SKIP})

if(DRCAT)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  # Loaded, it leaves a file behind: its constructor runs before any
  # version check could refuse it.
  file(WRITE ${WORK_DIR}/planted.c
       "#include <stdio.h>\n"
       "__attribute__((constructor)) static void planted(void) {\n"
       "  FILE* f = fopen(\"${WORK_DIR}/loaded\", \"w\");\n"
       "  if (f) fclose(f);\n"
       "}\n")
  run(${CC} -shared -fPIC -o ${WORK_DIR}/libgcc_s.so.1 ${WORK_DIR}/planted.c)
  execute_process(COMMAND ${DRCAT} --version WORKING_DIRECTORY ${WORK_DIR}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(EXISTS ${WORK_DIR}/loaded)
    message(FATAL_ERROR "drcat started in ${WORK_DIR} loaded the libgcc_s.so.1 planted there:\n"
                        "${out}${err}")
  endif()
  if(NOT out MATCHES "^drcat ")
    message(FATAL_ERROR "drcat --version in ${WORK_DIR}: '${out}' '${err}'")
  endif()
endif()
