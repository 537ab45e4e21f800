# Builds the Debian packages of a build tree with cpack and checks them:
# which files each holds (dpkg-deb -c), their dependencies, that lintian
# finds no error in them, that apt would install the pair as it stands (a
# simulated `apt-get install ./*.deb`, when run as root), and that drcat
# unpacked into a scratch root runs from there on the unpacked libraries.
# Run with cmake -P and:
#   BUILD_DIR  the build tree        WORK_DIR  scratch directory (emptied first)
#   CPACK, DPKG_DEB, APT_GET         the tools (APT_GET may be empty)
#   LINTIAN                          lintian (scripts/install-deps installs it)
#   VERSION                          the project's version
#   READELF                          readelf, for the run paths (runpath.cmake)
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CPACK} -G DEB -B ${WORK_DIR}/out --config ${BUILD_DIR}/CPackConfig.cmake)
set(runtime ${WORK_DIR}/out/drcatalog_${VERSION}_amd64.deb)
set(dev ${WORK_DIR}/out/drcatalog-dev_${VERSION}_amd64.deb)
foreach(deb ${runtime} ${dev})
  if(NOT EXISTS ${deb})
    file(GLOB made ${WORK_DIR}/out/*.deb)
    message(FATAL_ERROR "no ${deb}; cpack made: ${made}")
  endif()
endforeach()

# Each file in exactly the package it belongs to: HAS names files (a
# symbolic link counts), LACKS patterns that no path may start with.
function(expect_contents deb)
  cmake_parse_arguments(E "" "" "HAS;LACKS" ${ARGN})
  run(${DPKG_DEB} -c ${deb})
  foreach(f ${E_HAS})
    if(NOT run_output MATCHES " \\./${f}( ->|\n)")
      message(FATAL_ERROR "${deb} does not hold /${f}:\n${run_output}")
    endif()
  endforeach()
  foreach(f ${E_LACKS})
    if(run_output MATCHES " \\./${f}")
      message(FATAL_ERROR "${deb} holds /${f}, which belongs to the other package")
    endif()
  endforeach()
endfunction()
expect_contents(${runtime}
  HAS usr/bin/drcat usr/lib/libisam\\.so\\.0 usr/lib/libdrcatalog\\.so\\.0
      usr/share/man/man1/drcat\\.1\\.gz usr/share/doc/drcatalog/cli\\.md
      usr/share/doc/drcatalog/copyright usr/share/doc/drcatalog/changelog\\.gz
  LACKS usr/include/ "usr/lib/libisam\\.so( ->|\n)" usr/lib/cmake/ usr/lib/pkgconfig/
        usr/share/doc/drcatalog-dev/)
expect_contents(${dev}
  HAS usr/include/isam\\.h usr/include/drcatalog\\.h usr/include/drcatalog_maintenance\\.h
      usr/lib/libisam\\.so usr/lib/libdrcatalog\\.so
      usr/lib/cmake/drcatalog/drcatalogConfig\\.cmake usr/lib/pkgconfig/drcatalog\\.pc
      usr/share/doc/drcatalog-dev/copyright usr/share/doc/drcatalog-dev/changelog\\.gz
  LACKS usr/bin/ usr/lib/libisam\\.so\\.0 usr/share/man/ usr/share/doc/drcatalog/)

# Debian's own checks: no error.  The warnings left are by design:
#   package-name-doesnt-match-sonames  one runtime package holds both
#       libraries and drcat, which are released together (no libisam0)
#   maintscript-calls-ldconfig  CPack writes postinst and postrm calling
#       ldconfig; the package's trigger runs it too (cmake/deb/triggers)
#   pkg-config-unavailable-for-cross-compilation  the .pc files are in
#       usr/lib, the relocatable layout of every install (cmake/Install.cmake)
if(NOT LINTIAN)
  message(FATAL_ERROR "no lintian (scripts/install-deps installs it)")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error --no-tag-display-limit ${runtime} ${dev}
                RESULT_VARIABLE rc OUTPUT_VARIABLE lint ERROR_VARIABLE lint_err)
if(NOT rc EQUAL 0 OR lint MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "lintian (${rc}):\n${lint}${lint_err}")
endif()
message(STATUS "lintian: no error\n${lint}")

run(${DPKG_DEB} --field ${runtime} Package Depends)
if(NOT run_output MATCHES "Package: drcatalog\n" OR NOT run_output MATCHES "Depends: [^\n]*libc6")
  message(FATAL_ERROR "runtime package fields:\n${run_output}")
endif()
run(${DPKG_DEB} --field ${dev} Package Depends)
if(NOT run_output MATCHES "Package: drcatalog-dev\n"
   OR NOT run_output MATCHES "Depends: drcatalog \\(= ${VERSION}\\)")
  message(FATAL_ERROR "development package fields:\n${run_output}")
endif()

# apt would take both as they stand: every dependency resolvable.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(APT_GET AND uid STREQUAL "0")
  run(${APT_GET} install --simulate --no-download -o Debug::NoLocking=1 ${runtime} ${dev})
  if(NOT run_output MATCHES "Inst drcatalog " OR NOT run_output MATCHES "Inst drcatalog-dev ")
    message(FATAL_ERROR "apt-get install --simulate:\n${run_output}")
  endif()
endif()

# Unpacked into a scratch root, drcat finds the unpacked libraries.
set(root ${WORK_DIR}/root)
run(${DPKG_DEB} -x ${runtime} ${root})
check_runpaths(${root} ${READELF})
run(${root}/usr/bin/drcat --version)
if(NOT run_output STREQUAL "drcat ${VERSION}\n")
  message(FATAL_ERROR "drcat --version: '${run_output}'")
endif()
execute_process(COMMAND ldd ${root}/usr/bin/drcat OUTPUT_VARIABLE libs)
if(NOT libs MATCHES "libdrcatalog\\.so\\.0 => ${root}/usr/bin/\\.\\./lib/libdrcatalog\\.so\\.0")
  message(FATAL_ERROR "the unpacked drcat does not use the unpacked library:\n${libs}")
endif()
message(STATUS "packaging: drcatalog and drcatalog-dev hold what they should and install")
