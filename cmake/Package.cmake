# The Debian package: `cpack -G DEB` in a build tree (or the `package`
# target) makes drcatalog_VERSION_amd64.deb from the install rules, under
# /usr: the two shared libraries, the headers, the CMake and pkg-config
# files, drcat, its manual page and the documents.  The package's library
# dependencies are worked out by dpkg-shlibdeps from what the binaries link.
if(NOT TARGET isam OR NOT TARGET drcatalog)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/drcat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cli.md
              ${PROJECT_SOURCE_DIR}/docs/file-format.md ${PROJECT_SOURCE_DIR}/docs/durability.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drcatalog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "drcatalog maintainers <maintainers@drcatalog.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The catalogue of a disaster-recovery restore tool in four indexed tables\n"
       "on local disk, over its own ISAM engine (libisam.so), with the drcat\n"
       "command to inspect, verify, repair, compact, dump and query a catalogue.")
set(CPACK_PACKAGE_FILE_NAME_NO_COMPONENT ON)
include(CPack)
