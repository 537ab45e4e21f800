# Installs a build tree into a fresh prefix, then builds and runs the
# consumer against that prefix twice: through find_package(drcatalog) and
# through pkg-config.  Finally runs the installed drcat on the catalogue the
# consumer made.  Run with cmake -P and:
#   BUILD_DIR     the build tree to install
#   WORK_DIR      scratch directory (emptied first)
#   CONSUMER_DIR  tests/packaging/consumer
#   GENERATOR, CXX, PKG_CONFIG, LIBDIR, INCLUDEDIR, BINDIR
#   HAVE_DRCAT    ON when the build has the drcat tool
#   EXTRA_FLAGS   compile and link flags the build used (sanitizers), may be empty
#   ALLOW_DIR     tests/packaging/exported: the lists of exported symbols
#   READELF       readelf, for the installed run paths (runpath.cmake); may be empty
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(READELF)
  check_runpaths(${prefix} ${READELF})
endif()
set(tool)
if(HAVE_DRCAT)
  set(tool ${BINDIR}/drcat)
endif()
foreach(f ${LIBDIR}/libisam.so ${LIBDIR}/libdrcatalog.so ${INCLUDEDIR}/isam.h
          ${INCLUDEDIR}/isam_status.def ${INCLUDEDIR}/drcatalog.h
          ${INCLUDEDIR}/drcatalog_maintenance.h ${tool}
          ${LIBDIR}/cmake/drcatalog/drcatalogConfig.cmake
          ${LIBDIR}/cmake/drcatalog/drcatalogConfigVersion.cmake
          ${LIBDIR}/pkgconfig/isam.pc ${LIBDIR}/pkgconfig/drcatalog.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# 0. Each shared library exports exactly its interface: the demangled
# names of its defined dynamic symbols are the lines of its allow list
# (tests/packaging/exported/libNAME.txt), no more (no instantiation of the
# standard library's templates that a host could bind to) and no fewer (a
# name dropped from the interface is a change of the list, on purpose).
find_program(NM nm REQUIRED)
foreach(lib isam drcatalog)
  execute_process(COMMAND ${NM} -D -C --defined-only ${prefix}/${LIBDIR}/lib${lib}.so
                  RESULT_VARIABLE rc OUTPUT_VARIABLE symbols)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on lib${lib}.so")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(exported)
  foreach(line ${symbols})
    # "ADDRESS TYPE NAME@@VERSION"; the version node itself has type A.
    if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$" OR CMAKE_MATCH_1 STREQUAL "A")
      continue()
    endif()
    string(REGEX REPLACE "@@?[A-Z_0-9]+$" "" name "${CMAKE_MATCH_2}")
    list(APPEND exported "${name}")
  endforeach()
  file(STRINGS ${ALLOW_DIR}/lib${lib}.txt allowed)
  foreach(name ${exported})
    if(NOT name IN_LIST allowed)
      message(FATAL_ERROR "lib${lib}.so exports a symbol not on its list: ${name}")
    endif()
  endforeach()
  foreach(name ${allowed})
    if(NOT name IN_LIST exported)
      message(FATAL_ERROR "lib${lib}.so does not export ${name}, which its list names")
    endif()
  endforeach()
endforeach()

# 1. find_package.
set(flags_arg)
if(EXTRA_FLAGS)
  set(flags_arg -DCMAKE_CXX_FLAGS=${EXTRA_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    ${flags_arg})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(MAKE_DIRECTORY ${WORK_DIR}/by-cmake)
run(${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/by-cmake/cat)

# 2. pkg-config, with a plain compiler command line.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion drcatalog)
run(${PKG_CONFIG} --cflags --libs drcatalog)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${CXX} -std=c++17 ${extra} ${CONSUMER_DIR}/consumer.cc ${pc_flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pc-consumer)
file(MAKE_DIRECTORY ${WORK_DIR}/by-pkg-config)
run(${WORK_DIR}/pc-consumer ${WORK_DIR}/by-pkg-config/cat)

# 3. The installed tool finds its libraries from where it was installed.
if(HAVE_DRCAT)
  run(${prefix}/${BINDIR}/drcat verify ${WORK_DIR}/by-cmake/cat)
  run(${prefix}/${BINDIR}/drcat query ${WORK_DIR}/by-pkg-config/cat oml --name installed)
endif()
message(STATUS "packaging: installed tree works through find_package and pkg-config")
