# Install rules and the exported package.
#
# Installs libisam.so and libdrcatalog.so (with their version links), the
# public headers isam.h, isam_status.def, drcatalog.h and
# drcatalog_maintenance.h, and the drcat tool;
# exports the CMake package `drcatalog` (targets drcatalog::drcatalog and
# drcatalog::isam, with a version file) and the pkg-config files isam.pc
# and drcatalog.pc.  Everything installed is relocatable: the CMake files
# and the .pc files find the prefix from their own location, and the
# libraries and drcat find each other through $ORIGIN run paths, so a tree
# installed with `cmake --install BUILD --prefix ANYWHERE` works from there.
include(CMakePackageConfigHelpers)

if(NOT TARGET isam OR NOT TARGET drcatalog)
  message(STATUS "install: the engine or the catalogue library is not built yet; no install rules")
  return()
endif()

set(DRCAT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/drcatalog)
set(DRCAT_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Run paths relative to the files themselves, the same in the build tree as
# installed, so that nothing rewrites them at install time.  CMake's own
# rewrite pads the build tree's run path with empty entries to make room for
# the installed one, and the loader searches an empty entry as the current
# directory: a library planted where a user runs the build tree's drcat, or
# a program linked to our libraries, would be loaded.  So the libraries are
# built into the build tree's own LIBDIR, where drcat (one folder below the
# top, as BINDIR is) finds them at the same relative path as installed.
# libisam.so needs no run path: it links only to system libraries.
set(_drcat_build_libdir ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _drcat_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(isam drcatalog PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${_drcat_build_libdir}
                                                BUILD_WITH_INSTALL_RPATH ON)
set_target_properties(drcatalog PROPERTIES INSTALL_RPATH "$ORIGIN")

# Two components, one per Debian package (cmake/Package.cmake): runtime
# (the versioned libraries, drcat and its manual page) and development
# (headers, the unversioned library links, the CMake and pkg-config files).
install(TARGETS isam drcatalog
        EXPORT drcatalogTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/isam.h
              ${PROJECT_SOURCE_DIR}/engine/include/isam_status.def
              ${PROJECT_SOURCE_DIR}/include/drcatalog.h
              ${PROJECT_SOURCE_DIR}/include/drcatalog_maintenance.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET drcat)
  get_target_property(_drcat_tool_dir drcat BINARY_DIR)
  file(RELATIVE_PATH _drcat_tool_to_lib ${_drcat_tool_dir} ${_drcat_build_libdir})
  if(NOT _drcat_tool_to_lib STREQUAL _drcat_bin_to_lib)
    message(FATAL_ERROR "drcat is built where its installed run path ($ORIGIN/${_drcat_bin_to_lib}) "
                        "does not reach the build tree's libraries (${_drcat_tool_to_lib})")
  endif()
  set_target_properties(drcat PROPERTIES INSTALL_RPATH "$ORIGIN/${_drcat_bin_to_lib}"
                                         BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS drcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# CMake package.
install(EXPORT drcatalogTargets
        NAMESPACE drcatalog::
        FILE drcatalogTargets.cmake
        DESTINATION ${DRCAT_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/drcatalogConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/drcatalogConfig.cmake
                              INSTALL_DESTINATION ${DRCAT_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/drcatalogConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/drcatalogConfig.cmake
              ${PROJECT_BINARY_DIR}/drcatalogConfigVersion.cmake
        DESTINATION ${DRCAT_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own directory.
file(RELATIVE_PATH DRCAT_PC_PREFIX_FROM_PCFILEDIR /prefix/${DRCAT_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" DRCAT_PC_PREFIX_FROM_PCFILEDIR "${DRCAT_PC_PREFIX_FROM_PCFILEDIR}")
foreach(pc isam drcatalog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${DRCAT_INSTALL_PKGCONFIGDIR}
          COMPONENT development)
endforeach()
