# `cpack -G DEB` in a build tree makes the development package of the two libraries: their
# headers, libraries, CMake and pkg-config files and the licence, whatever the install rules
# put in place, under /usr.
set(CPACK_PACKAGE_NAME libtolvane-kit-dev)
set(CPACK_PACKAGE_VENDOR "The tolvane kit authors")
set(CPACK_PACKAGE_CONTACT "The tolvane kit authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tolvane and quillet: service supervisor and logging libraries")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvane runs an ordinary program as a supervised background service on Linux: one program
file runs as a master, a daemon that keeps a pid file beside the program, and the task that
does the work, restarted or stopped on request. quillet is the logging library it writes
through: named loggers with levels, one text line per event, to the console or a file.
This package holds the headers, the libraries and their CMake and pkg-config files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What a program built against the package needs besides it: the C and C++ development files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev, libstdc++-12-dev | libstdc++-dev")
if(BUILD_SHARED_LIBS)
  # The shared libraries' own run-time needs, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
