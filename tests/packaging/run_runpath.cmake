# Every executable and shared library of a build tree has a run path the
# loader never searches from the current directory (runpath.cmake).  Run
# with cmake -P and:
#   BUILD_DIR  the build tree        READELF  readelf
#   SKIP       the scratch directory of the other packaging tests
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)

check_runpaths(${BUILD_DIR} ${READELF} SKIP ${SKIP})
