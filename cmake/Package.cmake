# The Debian packages: `cpack -G DEB` in a build tree makes two packages
# from the install rules' components, under /usr:
#   drcatalog      (runtime)      libisam.so.0, libdrcatalog.so.0, drcat,
#                                 its manual page and the documents;
#                                 its dependencies worked out by
#                                 dpkg-shlibdeps from what the binaries link
#   drcatalog-dev  (development)  the headers, the unversioned library
#                                 links, the CMake and pkg-config files;
#                                 depends on drcatalog of the same version
if(NOT TARGET isam OR NOT TARGET drcatalog)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cli.md
              ${PROJECT_SOURCE_DIR}/docs/file-format.md ${PROJECT_SOURCE_DIR}/docs/durability.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drcatalog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "drcatalog maintainers <maintainers@drcatalog.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME drcatalog)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
       "${PROJECT_DESCRIPTION}\n"
       "The catalogue of a disaster-recovery restore tool in four indexed tables\n"
       "on local disk, over its own ISAM engine (libisam.so), with the drcat\n"
       "command to inspect, verify, repair, compact, load, dump and query a\n"
       "catalogue.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME drcatalog-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "drcatalog (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
       "${PROJECT_DESCRIPTION}: development files\n"
       "The headers of the catalogue library and of its ISAM engine, with the\n"
       "CMake package (find_package(drcatalog)) and the pkg-config files.")
include(CPack)
