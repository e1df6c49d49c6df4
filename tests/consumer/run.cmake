# Uses the kit the ways another project would, one way per KIT_CASE, each in its own scratch
# directory, and runs what was built:
#   install       the build tree installed into a prefix, found by find_package
#   pkgconfig     the same prefix, a program built with `pkg-config --cflags --libs tolvane` alone
#   deb           the development package from cpack -G DEB, unpacked with dpkg-deb -x
#   shared        the kit built, tested and installed with BUILD_SHARED_LIBS=ON
#   multiconfig   Debug and Release of a multi-configuration build installed into one prefix
#   subdirectory  a parent project with add_subdirectory() of the source tree
#   fetchcontent  a parent project with FetchContent from a git repository of the source tree
# The consumer in every case is a shared library of its own with the kit's libraries linked
# in, and a program calling it; it logs a line naming both libraries' versions.
# A case whose tool is missing prints "SKIPPED: " and passes, unless TOLVANE_KIT_NO_SKIP is
# set in the environment (as CI does), where it fails.
cmake_minimum_required(VERSION 3.25)

foreach(var KIT_CASE KIT_SOURCE_DIR KIT_BINARY_DIR KIT_SCRATCH KIT_CXX KIT_VERSION KIT_SOVERSION
            KIT_GENERATOR KIT_BUILD_TYPE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR}/project)
string(REPLACE "." "\\." version_re "${KIT_VERSION}")
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(jobs GREATER 8)
  set(jobs 8)
endif()

file(REMOVE_RECURSE ${KIT_SCRATCH})
file(MAKE_DIRECTORY ${KIT_SCRATCH})

# Runs a command; on failure stops with its output.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# Runs a command and puts its standard output into var; on failure stops.
function(capture var what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

function(need program)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    if(DEFINED ENV{TOLVANE_KIT_NO_SKIP})
      message(FATAL_ERROR "${program} is not installed")
    endif()
    message("SKIPPED: ${program} is not installed")
    set(skipped TRUE PARENT_SCOPE)
  endif()
endfunction()

function(expect_files root)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${root}/${file})
      file(GLOB_RECURSE present RELATIVE ${root} ${root}/*)
      list(JOIN present "\n  " present)
      message(FATAL_ERROR "${root}/${file} is missing; there are:\n  ${present}")
    endif()
  endforeach()
endfunction()

# Runs a consumer program and checks the line it logs.
function(check_consumer program)
  set(log ${KIT_SCRATCH}/out.log)
  file(REMOVE ${log})
  step("running ${program}" ${program} ${log})
  file(READ ${log} line)
  if(NOT line MATCHES "^\\[[-0-9 :]+\\] consumer : debug - installed ${version_re} ${version_re}\n$")
    message(FATAL_ERROR "${program} logged '${line}'")
  endif()
endfunction()

# Configures and builds the consumer project against prefix, with further arguments.
function(build_consumer prefix dir)
  step("configuring the consumer" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${dir}
       -DCMAKE_PREFIX_PATH=${prefix} -DKIT_PREFIX=${prefix} -DCMAKE_CXX_COMPILER=${KIT_CXX}
       ${ARGN})
endfunction()

# Builds a program from the consumer's sources with the flags pkg-config gives for tolvane,
# looking only at the pkg-config files in pcdir, and runs it.
function(check_pkgconfig pcdir)
  set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
  set(ENV{PKG_CONFIG_PATH} "")
  capture(modversion "pkg-config --modversion" pkg-config --modversion tolvane)
  if(NOT modversion STREQUAL "${KIT_VERSION}\n")
    message(FATAL_ERROR "pkg-config says tolvane is version '${modversion}'")
  endif()
  capture(flags "pkg-config --cflags --libs" pkg-config --cflags --libs tolvane)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  step("building with pkg-config's flags (${flags})" ${KIT_CXX} -o ${KIT_SCRATCH}/pc-consumer
       ${consumer_dir}/main.cpp ${consumer_dir}/service.cpp ${flags})
  check_consumer(${KIT_SCRATCH}/pc-consumer)
endfunction()

set(libs_static lib/libquillet.a lib/libtolvane.a)
set(dev_files include/quillet/quillet.h include/quillet/systemlog.h include/quillet/unique_fd.h
              include/quillet/version.h
              include/tolvane/tolvane.h include/tolvane/version.h lib/cmake/quillet/quilletConfig.cmake
              lib/cmake/quillet/quilletConfigVersion.cmake lib/cmake/quillet/quilletTargets.cmake
              lib/cmake/tolvane/tolvaneConfig.cmake lib/cmake/tolvane/tolvaneTargets.cmake
              lib/pkgconfig/quillet.pc lib/pkgconfig/tolvane.pc
              share/doc/libtolvane-kit-dev/copyright)

function(install_build_tree prefix)
  step("installing ${KIT_BINARY_DIR}" ${CMAKE_COMMAND} --install ${KIT_BINARY_DIR}
       --prefix ${prefix})
  expect_files(${prefix} ${dev_files} ${libs_static})
  if(EXISTS ${prefix}/bin)
    message(FATAL_ERROR "programs were installed besides the libraries")
  endif()
  if(EXISTS ${prefix}/include/quillet/internal OR EXISTS ${prefix}/include/tolvane/internal)
    message(FATAL_ERROR "internal headers were installed besides the public ones")
  endif()
endfunction()

function(case_install)
  install_build_tree(${KIT_SCRATCH}/prefix)
  build_consumer(${KIT_SCRATCH}/prefix ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
  step("building the consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build)
  check_consumer(${KIT_SCRATCH}/build/consumer)
endfunction()

function(case_pkgconfig)
  need(pkg-config)
  if(skipped)
    return()
  endif()
  install_build_tree(${KIT_SCRATCH}/prefix)
  check_pkgconfig(${KIT_SCRATCH}/prefix/lib/pkgconfig)
endfunction()

function(case_deb)
  need(dpkg-deb)
  need(pkg-config)
  if(skipped)
    return()
  endif()
  if(NOT DEFINED KIT_CPACK)
    message(FATAL_ERROR "KIT_CPACK is not set")
  endif()
  step("cpack -G DEB" ${KIT_CPACK} -G DEB --config ${KIT_BINARY_DIR}/CPackConfig.cmake
       -B ${KIT_SCRATCH}/package)
  file(GLOB debs ${KIT_SCRATCH}/package/*.deb)
  list(LENGTH debs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "cpack made ${n} packages: ${debs}")
  endif()
  capture(arch "dpkg --print-architecture" dpkg --print-architecture)
  string(STRIP "${arch}" arch)
  foreach(field Package Version Architecture Section Depends Maintainer Description)
    capture(value_${field} "dpkg-deb -f ${field}" dpkg-deb -f ${debs} ${field})
    string(STRIP "${value_${field}}" value_${field})
  endforeach()
  if(NOT value_Package STREQUAL "libtolvane-kit-dev" OR NOT value_Version STREQUAL KIT_VERSION
     OR NOT value_Architecture STREQUAL arch OR NOT value_Section STREQUAL "libdevel"
     OR NOT value_Depends MATCHES "libstdc\\+\\+" OR value_Maintainer STREQUAL ""
     OR value_Description STREQUAL "")
    message(FATAL_ERROR "unexpected package metadata: Package '${value_Package}', Version "
                        "'${value_Version}', Architecture '${value_Architecture}', Section "
                        "'${value_Section}', Depends '${value_Depends}', Maintainer "
                        "'${value_Maintainer}'")
  endif()

  set(root ${KIT_SCRATCH}/root)
  step("dpkg-deb -x" dpkg-deb -x ${debs} ${root})
  expect_files(${root}/usr ${dev_files} ${libs_static})
  file(READ ${root}/usr/share/doc/libtolvane-kit-dev/copyright copyright)
  if(NOT copyright MATCHES "MIT License" OR NOT copyright MATCHES "The tolvane kit authors")
    message(FATAL_ERROR "the package's copyright file does not hold the licence")
  endif()
  if(EXISTS ${root}/usr/bin)
    message(FATAL_ERROR "the development package holds programs")
  endif()

  build_consumer(${root}/usr ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
  step("building the consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build)
  check_consumer(${KIT_SCRATCH}/build/consumer)
  check_pkgconfig(${root}/usr/lib/pkgconfig)
endfunction()

function(case_shared)
  need(readelf)
  if(skipped)
    return()
  endif()
  if(NOT DEFINED KIT_CTEST)
    message(FATAL_ERROR "KIT_CTEST is not set")
  endif()
  set(build ${KIT_SCRATCH}/kit)
  set(prefix ${KIT_SCRATCH}/prefix)
  step("configuring a shared build" ${CMAKE_COMMAND} -S ${KIT_SOURCE_DIR} -B ${build}
       -G ${KIT_GENERATOR} -DCMAKE_BUILD_TYPE=${KIT_BUILD_TYPE} -DCMAKE_CXX_COMPILER=${KIT_CXX}
       -DBUILD_SHARED_LIBS=ON -DTOLVANE_KIT_BUILD_BENCH=OFF)
  step("building the shared build" ${CMAKE_COMMAND} --build ${build} --parallel ${jobs})
  # Its own tests, but not these packaging ones again.
  step("testing the shared build" ${KIT_CTEST} --test-dir ${build} --label-exclude package
       --parallel ${jobs} --output-on-failure --no-tests=error)
  step("installing the shared build" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
  foreach(lib quillet tolvane)
    expect_files(${prefix} lib/lib${lib}.so lib/lib${lib}.so.${KIT_SOVERSION}
                 lib/lib${lib}.so.${KIT_VERSION})
    if(EXISTS ${prefix}/lib/lib${lib}.a)
      message(FATAL_ERROR "a shared build installed lib${lib}.a")
    endif()
    capture(dynamic "readelf -d lib${lib}.so" readelf -d ${prefix}/lib/lib${lib}.so.${KIT_VERSION})
    if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.${KIT_SOVERSION}\\]")
      message(FATAL_ERROR "lib${lib}.so is not named lib${lib}.so.${KIT_SOVERSION}:\n${dynamic}")
    endif()
  endforeach()
  expect_files(${prefix} ${dev_files})

  build_consumer(${prefix} ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
  step("building the consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build)
  capture(dynamic "readelf -d libconsumer_service.so" readelf -d
          ${KIT_SCRATCH}/build/libconsumer_service.so)
  if(NOT dynamic MATCHES "\\[libtolvane\\.so\\.${KIT_SOVERSION}\\]")
    message(FATAL_ERROR "the consumer does not load libtolvane.so.${KIT_SOVERSION}:\n${dynamic}")
  endif()
  check_consumer(${KIT_SCRATCH}/build/consumer)
endfunction()

function(case_multiconfig)
  need(ninja)
  if(skipped)
    return()
  endif()
  set(build ${KIT_SCRATCH}/kit)
  set(prefix ${KIT_SCRATCH}/prefix)
  step("configuring a multi-configuration build" ${CMAKE_COMMAND} -S ${KIT_SOURCE_DIR}
       -B ${build} -G "Ninja Multi-Config" -DCMAKE_CXX_COMPILER=${KIT_CXX}
       -DTOLVANE_KIT_BUILD_TESTS=OFF -DTOLVANE_KIT_BUILD_BENCH=OFF -DTOLVANE_KIT_BUILD_DEMO=OFF
       -DTOLVANE_KIT_BUILD_EXAMPLES=OFF)
  foreach(config Debug Release)
    step("building ${config}" ${CMAKE_COMMAND} --build ${build} --config ${config}
         --parallel ${jobs})
  endforeach()
  # Both orders of installing; pkg-config names the release libraries either way.
  foreach(config Debug Release)
    step("installing ${config}" ${CMAKE_COMMAND} --install ${build} --config ${config}
         --prefix ${prefix})
  endforeach()
  foreach(config Release Debug)
    step("installing ${config}" ${CMAKE_COMMAND} --install ${build} --config ${config}
         --prefix ${prefix}-reversed)
  endforeach()
  foreach(dir ${prefix} ${prefix}-reversed)
    foreach(lib quillet tolvane)
      file(READ ${dir}/lib/pkgconfig/${lib}.pc pc)
      if(NOT pc MATCHES "\nLibs: [^\n]* -l${lib} ")
        message(FATAL_ERROR "${dir}/lib/pkgconfig/${lib}.pc does not name the release library:\n${pc}")
      endif()
    endforeach()
  endforeach()
  expect_files(${prefix} ${dev_files} ${libs_static} lib/libquilletd.a lib/libtolvaned.a
               lib/cmake/quillet/quilletTargets-debug.cmake
               lib/cmake/quillet/quilletTargets-release.cmake
               lib/cmake/tolvane/tolvaneTargets-debug.cmake
               lib/cmake/tolvane/tolvaneTargets-release.cmake)

  build_consumer(${prefix} ${KIT_SCRATCH}/build -G "Ninja Multi-Config")
  foreach(config Debug Release)
    step("building the consumer (${config})" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build
         --config ${config})
    check_consumer(${KIT_SCRATCH}/build/${config}/consumer)
  endforeach()
  file(READ ${KIT_SCRATCH}/build/linked-Debug.txt debug)
  file(READ ${KIT_SCRATCH}/build/linked-Release.txt release)
  if(NOT debug STREQUAL "${prefix}/lib/libquilletd.a\n${prefix}/lib/libtolvaned.a\n"
     OR NOT release STREQUAL "${prefix}/lib/libquillet.a\n${prefix}/lib/libtolvane.a\n")
    message(FATAL_ERROR "Debug links:\n${debug}Release links:\n${release}")
  endif()
endfunction()

# A parent project with a target named demo takes the kit in; GoogleTest and Google Benchmark
# are out of its reach.
function(build_parent via)
  set(build ${KIT_SCRATCH}/build)
  step("configuring the parent" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/parent -B ${build}
       -G ${KIT_GENERATOR} -DCMAKE_CXX_COMPILER=${KIT_CXX} -DKIT_VIA=${via}
       -DKIT_CONSUMER_DIR=${consumer_dir} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
       -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON ${ARGN})
  step("building the parent" ${CMAKE_COMMAND} --build ${build} --parallel ${jobs})
  check_consumer(${build}/consumer)
  capture(said "the parent's demo" ${build}/demo)
  if(NOT said STREQUAL "parent demo\n")
    message(FATAL_ERROR "the parent's demo said '${said}'")
  endif()
  # No install rules of the kit's unless asked for.
  step("installing the parent" ${CMAKE_COMMAND} --install ${build} --prefix ${KIT_SCRATCH}/prefix)
  if(EXISTS ${KIT_SCRATCH}/prefix)
    file(GLOB_RECURSE installed ${KIT_SCRATCH}/prefix/*)
    message(FATAL_ERROR "the parent installed the kit's files: ${installed}")
  endif()
endfunction()

function(case_subdirectory)
  build_parent(subdirectory -DKIT_SOURCE_DIR=${KIT_SOURCE_DIR} -DTOLVANE_KIT_BUILD_DEMO=ON)
  # The kit's demo program keeps its file name and its place in the kit's build tree.
  set(demo ${KIT_SCRATCH}/build/kit/demo/demo)
  execute_process(COMMAND ${demo} -h RESULT_VARIABLE rc OUTPUT_VARIABLE usage ERROR_VARIABLE usage)
  if(NOT rc EQUAL 0 OR NOT usage MATCHES "^Usage of ${demo}:\n")
    message(FATAL_ERROR "the kit's demo -h ended with ${rc} and printed '${usage}'")
  endif()
endfunction()

function(case_fetchcontent)
  need(git)
  if(skipped)
    return()
  endif()
  # A repository of the source tree as it is now, committed changes or not.
  set(repo ${KIT_SCRATCH}/kit.git)
  execute_process(COMMAND git -C ${KIT_SOURCE_DIR} -c core.quotePath=off ls-files --cached
                          --others --exclude-standard
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listed ERROR_QUIET)
  if(rc EQUAL 0)
    string(STRIP "${listed}" listed)
    string(REPLACE "\n" ";" listed "${listed}")
    foreach(file IN LISTS listed)
      if(EXISTS ${KIT_SOURCE_DIR}/${file})
        cmake_path(GET file PARENT_PATH dir)
        file(COPY ${KIT_SOURCE_DIR}/${file} DESTINATION ${repo}/${dir})
      endif()
    endforeach()
  else()
    file(COPY ${KIT_SOURCE_DIR}/ DESTINATION ${repo} PATTERN .git EXCLUDE PATTERN build EXCLUDE)
  endif()
  set(git git -C ${repo} -c user.name=consumer-test -c user.email=consumer-test@localhost)
  step("git init" ${git} init -q)
  step("git add" ${git} add -A)
  step("git commit" ${git} commit -q -m snapshot)
  capture(commit "git rev-parse" ${git} rev-parse HEAD)
  string(STRIP "${commit}" commit)
  build_parent(fetchcontent -DKIT_GIT_REPOSITORY=${repo} -DKIT_GIT_TAG=${commit})
endfunction()

if(NOT COMMAND case_${KIT_CASE})
  message(FATAL_ERROR "no case '${KIT_CASE}'")
endif()
cmake_language(CALL case_${KIT_CASE})
