# Installs both libraries with their headers and exports them as CMake packages, so that
# another project can find_package(quillet) / find_package(tolvane) and link
# quillet::quillet / tolvane::tolvane, or ask pkg-config for quillet / tolvane. The same
# rules serve static and shared builds, and each configuration of a multi-configuration
# build adds its own file of imported locations beside the others.
include(CMakePackageConfigHelpers)

set(TOLVANE_KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(TOLVANE_KIT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TOLVANE_KIT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtolvane-kit-dev)

# The pkg-config files find the prefix from where they lie, so that an unpacked package or a
# prefix moved elsewhere still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TOLVANE_KIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TOLVANE_KIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TOLVANE_KIT_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" TOLVANE_KIT_PC_STEPS "${TOLVANE_KIT_PKGCONFIG_DIR}")
  foreach(step IN LISTS TOLVANE_KIT_PC_STEPS)
    string(APPEND TOLVANE_KIT_PC_PREFIX "/..")
  endforeach()
  set(TOLVANE_KIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOLVANE_KIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TOLVANE_KIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# Public headers of a library besides <name>/<name>.h and its version header.
set(TOLVANE_KIT_PUBLIC_HEADERS_quillet quillet/systemlog.h quillet/unique_fd.h)
set(TOLVANE_KIT_PUBLIC_HEADERS_tolvane "")

set(TOLVANE_KIT_PC_quillet_REQUIRES "")
set(TOLVANE_KIT_PC_quillet_DESCRIPTION "Named loggers writing one text line per event")
set(TOLVANE_KIT_PC_tolvane_REQUIRES "quillet = ${PROJECT_VERSION}")
set(TOLVANE_KIT_PC_tolvane_DESCRIPTION "Runs one executable as a supervised background service")

foreach(lib quillet tolvane)
  install(TARGETS ${lib} EXPORT ${lib}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${lib}/${lib}.h ${TOLVANE_KIT_GENERATED_INCLUDE}/${lib}/version.h
                ${TOLVANE_KIT_PUBLIC_HEADERS_${lib}}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib})
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${TOLVANE_KIT_CMAKE_DIR}/${lib})
  configure_package_config_file(cmake/${lib}Config.cmake.in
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
  set(TOLVANE_KIT_PC_REQUIRES "${TOLVANE_KIT_PC_${lib}_REQUIRES}")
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
