# Installs both libraries with their headers and exports them as CMake packages, so that
# another project can find_package(quillet) / find_package(tolvane) and link
# quillet::quillet / tolvane::tolvane, or ask pkg-config for quillet / tolvane. The same
# rules serve static and shared builds: each kind writes a file of targets of its own, so
# that a static and a shared build installed into one prefix (as the Debian package is made)
# leave both for the package's configuration file to choose from. Each configuration of a
# multi-configuration build adds its own file of imported locations beside the others.
include(CMakePackageConfigHelpers)

option(TOLVANE_KIT_RELOCATABLE_PC
       "pkg-config files that find their prefix from where they lie, not CMAKE_INSTALL_PREFIX"
       ON)

set(TOLVANE_KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(TOLVANE_KIT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TOLVANE_KIT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtolvane-kit-dev)

# The pkg-config files find the prefix from where they lie, so that the prefix given at
# install time, or a prefix moved elsewhere, still works. A distribution's package names its
# prefix, /usr, instead: pkg-config leaves out the system's own directories only when they
# are named so, and a sysroot (PKG_CONFIG_SYSROOT_DIR) is put before them.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT TOLVANE_KIT_RELOCATABLE_PC)
  set(TOLVANE_KIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TOLVANE_KIT_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  set(TOLVANE_KIT_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" TOLVANE_KIT_PC_STEPS "${TOLVANE_KIT_PKGCONFIG_DIR}")
  foreach(step IN LISTS TOLVANE_KIT_PC_STEPS)
    string(APPEND TOLVANE_KIT_PC_PREFIX "/..")
  endforeach()
  set(TOLVANE_KIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}" OR NOT TOLVANE_KIT_RELOCATABLE_PC)
  set(TOLVANE_KIT_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(TOLVANE_KIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# Public headers of a library besides <name>/<name>.h and its version header.
set(TOLVANE_KIT_PUBLIC_HEADERS_quillet quillet/systemlog.h quillet/unique_fd.h)
set(TOLVANE_KIT_PUBLIC_HEADERS_tolvane "")

# What each library links of the kit's own: its CMake package finds them, its pkg-config file
# requires them, of this very version.
set(TOLVANE_KIT_DEPENDENCIES_quillet "")
set(TOLVANE_KIT_DEPENDENCIES_tolvane quillet)
set(TOLVANE_KIT_PC_quillet_DESCRIPTION "Named loggers writing one text line per event")
set(TOLVANE_KIT_PC_tolvane_DESCRIPTION "Runs one executable as a supervised background service")

foreach(lib quillet tolvane)
  get_target_property(TOLVANE_KIT_KIND ${lib} TYPE)
  if(TOLVANE_KIT_KIND STREQUAL "SHARED_LIBRARY")
    set(TOLVANE_KIT_KIND shared)
  else()
    set(TOLVANE_KIT_KIND static)
  endif()
  install(TARGETS ${lib} EXPORT ${lib}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${lib}/${lib}.h ${TOLVANE_KIT_GENERATED_INCLUDE}/${lib}/version.h
                ${TOLVANE_KIT_PUBLIC_HEADERS_${lib}}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib})
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${TOLVANE_KIT_CMAKE_DIR}/${lib}
          FILE ${lib}-${TOLVANE_KIT_KIND}-targets.cmake)
  set(TOLVANE_KIT_CONFIG_DEPENDENCIES "${TOLVANE_KIT_DEPENDENCIES_${lib}}")
  configure_package_config_file(cmake/Config.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                                INSTALL_DESTINATION ${TOLVANE_KIT_CMAKE_DIR}/${lib})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
          DESTINATION ${TOLVANE_KIT_CMAKE_DIR}/${lib})

  # The library's file name differs between configurations (the debug postfix), so the file
  # is generated per configuration. pkg-config knows no configurations: a debug install
  # writes its file only where there is none yet, so that with debug and release libraries
  # in one prefix, in whichever order they were installed, pkg-config names the release ones.
  # The copy is made here rather than by install(FILES), which would take the file of the
  # second configuration, made in the same instant as the first, for one already in place.
  set(TOLVANE_KIT_PC_NAME ${lib})
  set(TOLVANE_KIT_PC_DESCRIPTION "${TOLVANE_KIT_PC_${lib}_DESCRIPTION}")
  list(TRANSFORM TOLVANE_KIT_CONFIG_DEPENDENCIES APPEND " = ${PROJECT_VERSION}"
       OUTPUT_VARIABLE TOLVANE_KIT_PC_REQUIRES)
  list(JOIN TOLVANE_KIT_PC_REQUIRES ", " TOLVANE_KIT_PC_REQUIRES)
  configure_file(cmake/pkgconfig.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/$<CONFIG>/${lib}.pc
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc.in)
  install(CODE "
    set(tolvane_kit_pc_dir \"${TOLVANE_KIT_PKGCONFIG_DIR}\")
    cmake_path(ABSOLUTE_PATH tolvane_kit_pc_dir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
    set(tolvane_kit_pc \"\$ENV{DESTDIR}\${tolvane_kit_pc_dir}/${lib}.pc\")
    if(NOT $<CONFIG:Debug> OR NOT EXISTS \"\${tolvane_kit_pc}\")
      message(STATUS \"Installing: \${tolvane_kit_pc}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${tolvane_kit_pc_dir}\")
      file(COPY_FILE \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/$<CONFIG>/${lib}.pc\"
                     \"\${tolvane_kit_pc}\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${tolvane_kit_pc}\")
    endif()")
endforeach()

install(FILES LICENSE DESTINATION ${TOLVANE_KIT_DOC_DIR} RENAME copyright)
