# Builds the Debian package of a build tree with cpack, unpacks it into a
# scratch root and checks it: what it holds, that its dependencies were
# worked out, and that the unpacked drcat runs from where it lies, on the
# unpacked libraries.  Run with cmake -P and:
#   BUILD_DIR  the build tree        WORK_DIR  scratch directory (emptied first)
#   CPACK, DPKG_DEB                  the tools
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CPACK} -G DEB -B ${WORK_DIR}/out --config ${BUILD_DIR}/CPackConfig.cmake)
file(GLOB debs ${WORK_DIR}/out/drcatalog_*_amd64.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one drcatalog_*_amd64.deb, found: ${debs}")
endif()

run(${DPKG_DEB} --field ${debs} Package Depends)
if(NOT run_output MATCHES "Package: drcatalog" OR NOT run_output MATCHES "Depends: .*libc6")
  message(FATAL_ERROR "package fields:\n${run_output}")
endif()

set(root ${WORK_DIR}/root)
run(${DPKG_DEB} -x ${debs} ${root})
foreach(f usr/bin/drcat usr/lib/libisam.so.0 usr/lib/libdrcatalog.so.0 usr/include/isam.h
          usr/include/drcatalog.h usr/include/drcatalog_maintenance.h
          usr/lib/cmake/drcatalog/drcatalogConfig.cmake usr/lib/pkgconfig/drcatalog.pc
          usr/share/man/man1/drcat.1 usr/share/doc/drcatalog/cli.md)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "not in the package: /${f}")
  endif()
endforeach()

# The unpacked tool finds the unpacked libraries, not the build tree's.
run(${root}/usr/bin/drcat --help)
if(NOT run_output MATCHES "verify")
  message(FATAL_ERROR "drcat --help:\n${run_output}")
endif()
message(STATUS "packaging: the Debian package holds the libraries, headers, drcat and its manual")
