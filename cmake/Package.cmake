# The Debian packages: `cpack -G DEB` in a build tree makes two packages
# from the install rules' components, under /usr:
#   drcatalog      (runtime)      libisam.so.0, libdrcatalog.so.0, drcat,
#                                 its manual page and the documents;
#                                 its dependencies worked out by
#                                 dpkg-shlibdeps from what the binaries link
#   drcatalog-dev  (development)  the headers, the unversioned library
#                                 links, the CMake and pkg-config files;
#                                 depends on drcatalog of the same version
# Each has its copyright file and changelog (cmake/deb/), its binaries are
# stripped, and the runtime package declares its libraries (shlibs) and
# has ldconfig run through a trigger; the packaging test runs lintian.
if(NOT TARGET isam OR NOT TARGET drcatalog)
  return()
endif()

set(CPACK_PACKAGE_CONTACT "drcatalog maintainers <maintainers@drcatalog.invalid>")

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cli.md
              ${PROJECT_SOURCE_DIR}/docs/file-format.md ${PROJECT_SOURCE_DIR}/docs/durability.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The changelog of a native package, compressed as Debian wants it; its date
# follows SOURCE_DATE_EPOCH when that is set.
find_program(DRCAT_GZIP gzip REQUIRED)
string(TIMESTAMP DRCAT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_drcat_changelog ${PROJECT_BINARY_DIR}/deb/changelog)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/changelog.in ${_drcat_changelog} @ONLY)
add_custom_command(OUTPUT ${_drcat_changelog}.gz
                   COMMAND ${DRCAT_GZIP} -9 -n -k -f ${_drcat_changelog}
                   DEPENDS ${_drcat_changelog}
                   COMMENT "changelog.gz")
add_custom_target(drcat_changelog ALL DEPENDS ${_drcat_changelog}.gz)
foreach(component runtime development)
  set(_drcat_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/drcatalog)
  if(component STREQUAL "development")
    set(_drcat_docdir ${_drcat_docdir}-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright ${_drcat_changelog}.gz
          DESTINATION ${_drcat_docdir} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drcatalog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME drcatalog)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary above each description.
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
       "The catalogue of a disaster-recovery restore tool in four indexed tables\n"
       "on local disk, over its own ISAM engine (libisam.so), with the drcat\n"
       "command to inspect, verify, repair, compact, load, dump and query a\n"
       "catalogue.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME drcatalog-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "drcatalog (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
       "The development files: the headers of the catalogue library and of its\n"
       "ISAM engine, with the CMake package (find_package(drcatalog)) and the\n"
       "pkg-config files.")
include(CPack)
