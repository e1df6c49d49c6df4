# What the two libraries share. The code is position-independent, so that the static archives
# can be linked into a consumer's shared library. A shared build (BUILD_SHARED_LIBS) names
# each library with a SONAME of the major and minor version, the compatibility the exported
# packages promise (SameMinorVersion). Debug builds carry a "d" postfix, so that the debug and
# release libraries of a multi-configuration build can be installed into one prefix. Each
# library gets a generated header, <name>/version.h, with the project's version numbers.
set(TOLVANE_KIT_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(TOLVANE_KIT_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/include)

function(tolvane_kit_add_library name)
  add_library(${name} ${ARGN})
  # The exported name, usable the same way when the kit is a subdirectory.
  add_library(${name}::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${TOLVANE_KIT_SOVERSION}
    DEBUG_POSTFIX d)
  string(TOUPPER ${name} TOLVANE_KIT_LIB)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
                 ${TOLVANE_KIT_GENERATED_INCLUDE}/${name}/version.h @ONLY)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<BUILD_INTERFACE:${TOLVANE_KIT_GENERATED_INCLUDE}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  # Position-independent code would otherwise let every call between the library's own
  # functions be replaced at load time, which keeps the compiler from inlining them.
  target_compile_options(${name} PRIVATE
                         $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>)
  # A section per function and per object, so that a program linked with --gc-sections
  # carries only the parts of the library it uses.
  target_compile_options(${name} PRIVATE
                         $<$<CXX_COMPILER_ID:GNU,Clang>:-ffunction-sections -fdata-sections>)
endfunction()
