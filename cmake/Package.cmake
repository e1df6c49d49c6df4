# `cpack -G DEB` in a build tree makes the development package of the two libraries, as a
# distribution would ship it: under /usr, the headers in /usr/include, and in the
# distribution's library directory (GNUInstallDirs: /usr/lib/<multiarch> on Debian) the
# static archives, the shared libraries with their SONAME links, and the CMake and
# pkg-config files that point at them. The shared libraries' debug information goes into a
# -dbgsym package of its own (.ddeb, found by build id); the archives' is stripped.
#
# The package is made from two build trees of the libraries alone, one static and one
# shared, configured for /usr and built with this one (under package/): the install rules
# of this tree put its libraries where the prefix given at install time wants them, which is
# not the distribution's library directory, and one tree builds one kind of library. Both
# trees compile the same sources as this one, with the same compiler. TOLVANE_KIT_PACKAGE
# turns them, and the package, off; a sanitized or fuzzing build, which no package is made
# of, has it off.
if(TOLVANE_KIT_SANITIZE STREQUAL "" AND NOT TOLVANE_KIT_BUILD_FUZZ)
  set(TOLVANE_KIT_PACKAGE_DEFAULT ON)
else()
  set(TOLVANE_KIT_PACKAGE_DEFAULT OFF)
endif()
option(TOLVANE_KIT_PACKAGE "Build the static and shared libraries the Debian package is made of"
       ${TOLVANE_KIT_PACKAGE_DEFAULT})
if(NOT TOLVANE_KIT_PACKAGE)
  return()
endif()

include(ExternalProject)
get_property(TOLVANE_KIT_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
# The trees build the one configuration a distribution ships. A single-configuration tree is
# built the way ExternalProject builds by default (with make, sharing this build's jobs).
if(TOLVANE_KIT_MULTI_CONFIG)
  set(TOLVANE_KIT_PACKAGE_CONFIG -DCMAKE_CONFIGURATION_TYPES=RelWithDebInfo)
  set(TOLVANE_KIT_PACKAGE_BUILD BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
                                              --config RelWithDebInfo)
else()
  set(TOLVANE_KIT_PACKAGE_CONFIG -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  set(TOLVANE_KIT_PACKAGE_BUILD "")
endif()
set(TOLVANE_KIT_PACKAGE_TREES "")
foreach(kind static shared)
  if(kind STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  set(tree ${PROJECT_BINARY_DIR}/package/${kind})
  ExternalProject_Add(tolvane_kit_package_${kind}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${tree}
    PREFIX ${PROJECT_BINARY_DIR}/package/steps
    STAMP_DIR ${PROJECT_BINARY_DIR}/package/steps/${kind}
    CMAKE_ARGS ${TOLVANE_KIT_PACKAGE_CONFIG} -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=${shared}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
               -DTOLVANE_KIT_BUILD_TESTS=OFF -DTOLVANE_KIT_BUILD_BENCH=OFF
               -DTOLVANE_KIT_BUILD_DEMO=OFF -DTOLVANE_KIT_BUILD_EXAMPLES=OFF
               -DTOLVANE_KIT_INSTALL=ON -DTOLVANE_KIT_PACKAGE=OFF
               -DTOLVANE_KIT_RELOCATABLE_PC=OFF
    ${TOLVANE_KIT_PACKAGE_BUILD}
    # The tree follows every change of the sources; its own build tool knows what to redo.
    BUILD_ALWAYS ON
    # CPack installs the trees, into its own staging directory.
    INSTALL_COMMAND "")
  list(APPEND TOLVANE_KIT_PACKAGE_TREES "${tree};tolvane_kit;ALL;/")
endforeach()

set(CPACK_INSTALL_CMAKE_PROJECTS ${TOLVANE_KIT_PACKAGE_TREES})
set(CPACK_BUILD_CONFIG RelWithDebInfo)
set(CPACK_PACKAGE_NAME libtolvane-kit-dev)
set(CPACK_PACKAGE_VENDOR "The tolvane kit authors")
set(CPACK_PACKAGE_CONTACT "The tolvane kit authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tolvane and quillet: service supervisor and logging libraries")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvane runs an ordinary program as a supervised background service on Linux: one program
file runs as a master, a daemon that keeps a pid file beside the program, and the task that
does the work, restarted or stopped on request. quillet is the logging library it writes
through: named loggers with levels, one text line per event, to the console or a file.
This package holds the headers, the static and the shared libraries and their CMake and
pkg-config files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CMake's own stripping would take the shared libraries' debug information before it could be
# split off, and leaves archives alone; StripArchives takes theirs.
set(CPACK_STRIP_FILES OFF)
configure_file(cmake/StripArchives.cmake.in ${PROJECT_BINARY_DIR}/package/StripArchives.cmake
               @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/package/StripArchives.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What a program built against the package needs besides it: the C and C++ development
# files; the shared libraries' own run-time needs are added as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev, libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages built against the libraries (any later release of the same
# SONAME will do), and the trigger that has ldconfig see them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
