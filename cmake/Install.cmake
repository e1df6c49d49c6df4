# Installs both libraries with their headers and exports them as CMake packages, so that
# another project can find_package(quillet) / find_package(tolvane) and link
# quillet::quillet / tolvane::tolvane.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

foreach(lib quillet tolvane)
  install(TARGETS ${lib} EXPORT ${lib}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${lib}/${lib}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib})
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${KIT_CMAKE_DIR}/${lib})
  configure_package_config_file(cmake/${lib}Config.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                                INSTALL_DESTINATION ${KIT_CMAKE_DIR}/${lib})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
          DESTINATION ${KIT_CMAKE_DIR}/${lib})
endforeach()
