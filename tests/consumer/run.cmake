# Uses the kit the ways another project would, one way per KIT_CASE, each in its own scratch
# directory, and runs what was built:
#   install       the build tree installed into a prefix, found by find_package
#   pkgconfig     the same prefix, a program built with `pkg-config --cflags --libs tolvane` alone
#   deb           the development package from cpack -G DEB, static and shared libraries in the
#                 distribution's library directory, installed with dpkg into a root of its own,
#                 found by find_package (either kind) and pkg-config, and removed again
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

# Notes that the case cannot run, for the reason given, in the caller's variable skipped.
macro(skip reason)
  if(DEFINED ENV{TOLVANE_KIT_NO_SKIP})
    message(FATAL_ERROR "${reason}")
  endif()
  message("SKIPPED: ${reason}")
  set(skipped TRUE PARENT_SCOPE)
endmacro()

function(need program)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    skip("${program} is not installed")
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

# Configures the consumer project against prefix, with further arguments, and checks that
# this fails saying what matches the regular expression.
function(refuse_consumer prefix dir regex)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer_dir} -B ${dir}
                          -DCMAKE_PREFIX_PATH=${prefix} -DKIT_PREFIX=${prefix}
                          -DCMAKE_CXX_COMPILER=${KIT_CXX} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(rc EQUAL 0 OR NOT flat MATCHES "${regex}")
    message(FATAL_ERROR "configuring the consumer with ${ARGN} ended with ${rc}, not saying "
                        "'${regex}':\n${out}")
  endif()
  file(REMOVE_RECURSE ${dir})
endfunction()

# Checks the libraries of the kit that a consumer's binary needs at run time: those named in
# ARGN, and no other.
function(expect_needed binary)
  capture(dynamic "readelf -d ${binary}" readelf -d ${binary})
  foreach(lib quillet tolvane)
    set(needs FALSE)
    if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[lib${lib}\\.so\\.${KIT_SOVERSION}\\]")
      set(needs TRUE)
    endif()
    if(lib IN_LIST ARGN AND NOT needs)
      message(FATAL_ERROR "${binary} does not load lib${lib}.so.${KIT_SOVERSION}:\n${dynamic}")
    elseif(NOT lib IN_LIST ARGN AND needs)
      message(FATAL_ERROR "${binary} loads lib${lib}.so.${KIT_SOVERSION}:\n${dynamic}")
    endif()
  endforeach()
endfunction()

# Builds a program from the consumer's sources with the flags pkg-config gives for tolvane,
# looking only at the pkg-config files in pcdir, and runs it. With a second argument, the
# files are those of a system root there (PKG_CONFIG_SYSROOT_DIR), whose shared libraries
# the program is to load.
function(check_pkgconfig pcdir)
  set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
  set(ENV{PKG_CONFIG_PATH} "")
  if(ARGC GREATER 1)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARGV1})
  endif()
  capture(modversion "pkg-config --modversion" pkg-config --modversion tolvane)
  if(NOT modversion STREQUAL "${KIT_VERSION}\n")
    message(FATAL_ERROR "pkg-config says tolvane is version '${modversion}'")
  endif()
  capture(flags "pkg-config --cflags --libs" pkg-config --cflags --libs tolvane)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  step("building with pkg-config's flags (${flags})" ${KIT_CXX} -o ${KIT_SCRATCH}/pc-consumer
       ${consumer_dir}/main.cpp ${consumer_dir}/service.cpp ${flags})
  if(ARGC GREATER 1)
    expect_needed(${KIT_SCRATCH}/pc-consumer quillet tolvane)
  endif()
  check_consumer(${KIT_SCRATCH}/pc-consumer)
endfunction()

set(libs_static lib/libquillet.a lib/libtolvane.a)

# Puts into var the development files under a prefix whose library directory is libdir,
# with the CMake targets files of the kinds of library (static, shared) in ARGN.
function(dev_files var libdir)
  set(files include/quillet/quillet.h include/quillet/systemlog.h include/quillet/unique_fd.h
            include/quillet/version.h include/tolvane/tolvane.h include/tolvane/version.h
            share/doc/libtolvane-kit-dev/copyright)
  foreach(lib quillet tolvane)
    list(APPEND files ${libdir}/cmake/${lib}/${lib}Config.cmake
                      ${libdir}/cmake/${lib}/${lib}ConfigVersion.cmake ${libdir}/pkgconfig/${lib}.pc)
    foreach(kind IN LISTS ARGN)
      list(APPEND files ${libdir}/cmake/${lib}/${lib}-${kind}-targets.cmake)
    endforeach()
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
dev_files(dev_files_static lib static)

function(install_build_tree prefix)
  step("installing ${KIT_BINARY_DIR}" ${CMAKE_COMMAND} --install ${KIT_BINARY_DIR}
       --prefix ${prefix})
  expect_files(${prefix} ${dev_files_static} ${libs_static})
  if(EXISTS ${prefix}/bin)
    message(FATAL_ERROR "programs were installed besides the libraries")
  endif()
  if(EXISTS ${prefix}/include/quillet/internal OR EXISTS ${prefix}/include/tolvane/internal)
    message(FATAL_ERROR "internal headers were installed besides the public ones")
  endif()
endfunction()

function(case_install)
  set(prefix ${KIT_SCRATCH}/prefix)
  install_build_tree(${prefix})
  # A kind that is not there, or no kind at all, is refused.
  refuse_consumer(${prefix} ${KIT_SCRATCH}/refused
                  "quillet is not installed as a shared library in ${prefix}/lib/cmake/quillet"
                  -DKIT_QUILLET_KIND=shared)
  refuse_consumer(${prefix} ${KIT_SCRATCH}/refused
                  "tolvane has no component 'dynamic' \\(there are static and shared\\)"
                  -DKIT_TOLVANE_KIND=dynamic)
  build_consumer(${prefix} ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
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

# Checks that an ELF file, or each member of an archive, carries no debug information.
function(expect_no_debug file)
  capture(sections "readelf -S ${file}" readelf -S -W ${file})
  if(sections MATCHES "\\.debug_[a-z]+")
    message(FATAL_ERROR "${file} carries debug information (${CMAKE_MATCH_0})")
  endif()
endfunction()

# Runs dpkg on the system root of the deb case, root, which has a database of its own.
function(dpkg_root root what)
  # The package's maintainer scripts call ldconfig. They run outside the root, which holds no
  # shell for them, and find first in PATH a stand-in that notes the call, so that the
  # host's own library cache is left alone. Nothing here needs the superuser. dpkg also
  # wants its own helpers (start-stop-daemon) in PATH, where an ordinary user's PATH holds
  # no sbin directory.
  set(ENV{PATH} "${KIT_SCRATCH}/bin:$ENV{PATH}:/usr/local/sbin:/usr/sbin:/sbin")
  step("${what}" dpkg --root=${root} --log=${KIT_SCRATCH}/dpkg.log --force-script-chrootless
       --force-not-root ${ARGN})
endfunction()

function(case_deb)
  # cpack needs dpkg-shlibdeps, file and objcopy to make the package and its debug package.
  foreach(program dpkg dpkg-deb dpkg-architecture dpkg-shlibdeps file objcopy pkg-config readelf)
    need(${program})
  endforeach()
  if(skipped)
    return()
  endif()
  if(NOT DEFINED KIT_CPACK)
    message(FATAL_ERROR "KIT_CPACK is not set")
  endif()
  if(NOT EXISTS ${KIT_BINARY_DIR}/CPackConfig.cmake)
    skip("${KIT_BINARY_DIR} makes no package (TOLVANE_KIT_PACKAGE is off)")
    return()
  endif()
  step("cpack -G DEB" ${KIT_CPACK} -G DEB --config ${KIT_BINARY_DIR}/CPackConfig.cmake
       -B ${KIT_SCRATCH}/package)
  file(GLOB debs ${KIT_SCRATCH}/package/*.deb)
  file(GLOB ddebs ${KIT_SCRATCH}/package/*.ddeb)
  list(LENGTH debs n)
  list(LENGTH ddebs n_debug)
  if(NOT n EQUAL 1 OR NOT n_debug EQUAL 1)
    message(FATAL_ERROR "cpack made ${n} packages and ${n_debug} debug packages: ${debs} ${ddebs}")
  endif()
  capture(arch "dpkg --print-architecture" dpkg --print-architecture)
  string(STRIP "${arch}" arch)
  capture(multiarch "dpkg-architecture" dpkg-architecture -qDEB_HOST_MULTIARCH)
  string(STRIP "${multiarch}" multiarch)
  set(libdir lib/${multiarch})
  foreach(field Package Version Architecture Section Depends Maintainer Description)
    capture(value_${field} "dpkg-deb -f ${field}" dpkg-deb -f ${debs} ${field})
    string(STRIP "${value_${field}}" value_${field})
  endforeach()
  # Depends: the development files of C and C++, and what the shared libraries load.
  if(NOT value_Package STREQUAL "libtolvane-kit-dev" OR NOT value_Version STREQUAL KIT_VERSION
     OR NOT value_Architecture STREQUAL arch OR NOT value_Section STREQUAL "libdevel"
     OR NOT value_Depends MATCHES "libstdc\\+\\+-12-dev" OR NOT value_Depends MATCHES "libc6 \\("
     OR NOT value_Depends MATCHES "libstdc\\+\\+6 \\(" OR value_Maintainer STREQUAL ""
     OR value_Description STREQUAL "")
    message(FATAL_ERROR "unexpected package metadata: Package '${value_Package}', Version "
                        "'${value_Version}', Architecture '${value_Architecture}', Section "
                        "'${value_Section}', Depends '${value_Depends}', Maintainer "
                        "'${value_Maintainer}'")
  endif()
  capture(value_debug "dpkg-deb -f Depends" dpkg-deb -f ${ddebs} Depends)
  if(NOT value_debug MATCHES "^libtolvane-kit-dev \\(= ${version_re}\\)")
    message(FATAL_ERROR "the debug package depends on '${value_debug}'")
  endif()

  # A root of its own, whose dpkg database knows the host's packages that this one depends
  # on: dpkg checks the dependencies as it would on the host, and installs nothing there.
  set(root ${KIT_SCRATCH}/root)
  file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates
                      ${root}/var/lib/dpkg/triggers ${KIT_SCRATCH}/bin)
  file(TOUCH ${root}/var/lib/dpkg/available)
  string(REGEX REPLACE "\\([^)]*\\)" "" depends "${value_Depends}")
  string(REGEX REPLACE "[ ]*[,|][ ]*" ";" depends "${depends}")
  string(STRIP "${depends}" depends)
  # Those of the alternatives that the host lacks are not in the output.
  execute_process(COMMAND dpkg-query -s ${depends} OUTPUT_VARIABLE status ERROR_QUIET)
  file(WRITE ${root}/var/lib/dpkg/status "${status}")
  file(WRITE ${KIT_SCRATCH}/bin/ldconfig "#!/bin/sh\necho \"ldconfig $*\" >> '${KIT_SCRATCH}/ldconfig.log'\n")
  file(CHMOD ${KIT_SCRATCH}/bin/ldconfig PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  dpkg_root(${root} "dpkg -i" -i ${debs} ${ddebs})
  capture(state "dpkg -s" dpkg --root=${root} -s libtolvane-kit-dev libtolvane-kit-dev-dbgsym)
  string(REGEX MATCHALL "Status: [^\n]*" state "${state}")
  if(NOT state STREQUAL "Status: install ok installed;Status: install ok installed")
    message(FATAL_ERROR "after dpkg -i: ${state}")
  endif()
  file(READ ${KIT_SCRATCH}/ldconfig.log called)
  if(NOT called STREQUAL "ldconfig \n")
    message(FATAL_ERROR "installing the package called '${called}'")
  endif()

  # The files where the distribution keeps them; nothing in /usr/lib itself, no programs.
  set(usr ${root}/usr)
  dev_files(dev_files ${libdir} static shared)
  expect_files(${usr} ${dev_files})
  file(GLOB in_lib RELATIVE ${usr}/lib ${usr}/lib/*)
  if(NOT in_lib STREQUAL "${multiarch};debug" AND NOT in_lib STREQUAL "debug;${multiarch}")
    message(FATAL_ERROR "${usr}/lib holds ${in_lib}, not ${multiarch} and debug alone")
  endif()
  if(EXISTS ${usr}/bin)
    message(FATAL_ERROR "the development package holds programs")
  endif()
  file(READ ${usr}/share/doc/libtolvane-kit-dev/copyright copyright)
  if(NOT copyright MATCHES "MIT License" OR NOT copyright MATCHES "The tolvane kit authors")
    message(FATAL_ERROR "the package's copyright file does not hold the licence")
  endif()
  # Each library as an archive and as a shared library with its SONAME and the link to it,
  # none with its debug information, which the debug package holds by build id.
  foreach(lib quillet tolvane)
    set(base ${usr}/${libdir}/lib${lib})
    expect_files(${usr} ${libdir}/lib${lib}.a ${libdir}/lib${lib}.so.${KIT_VERSION})
    foreach(link "so=lib${lib}.so.${KIT_SOVERSION}" "so.${KIT_SOVERSION}=lib${lib}.so.${KIT_VERSION}")
      string(REPLACE "=" ";" link "${link}")
      list(GET link 0 suffix)
      list(GET link 1 target)
      file(READ_SYMLINK ${base}.${suffix} points)
      if(NOT points STREQUAL target)
        message(FATAL_ERROR "${base}.${suffix} points at '${points}', not ${target}")
      endif()
    endforeach()
    capture(dynamic "readelf -d lib${lib}.so" readelf -d ${base}.so.${KIT_VERSION})
    if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.${KIT_SOVERSION}\\]")
      message(FATAL_ERROR "lib${lib}.so is not named lib${lib}.so.${KIT_SOVERSION}:\n${dynamic}")
    endif()
    expect_no_debug(${base}.a)
    expect_no_debug(${base}.so.${KIT_VERSION})
    capture(notes "readelf -n lib${lib}.so" readelf -n ${base}.so.${KIT_VERSION})
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "lib${lib}.so has no build id:\n${notes}")
    endif()
    set(debug ${usr}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    capture(sections "readelf -S ${debug}" readelf -S -W ${debug})
    if(NOT sections MATCHES "\\.debug_info")
      message(FATAL_ERROR "${debug} holds no debug information:\n${sections}")
    endif()
  endforeach()

  # find_package: the shared libraries unless the static ones are asked for, and never both.
  # Which files a consumer links is known once it is configured.
  foreach(case "shared" "shared:-DKIT_TOLVANE_KIND=shared"
               "shared:-DKIT_QUILLET_KIND=shared:-DBUILD_SHARED_LIBS=OFF"
               "static:-DBUILD_SHARED_LIBS=OFF" "static:-DKIT_QUILLET_KIND=static")
    string(REPLACE ":" ";" case "${case}")
    list(POP_FRONT case kind)
    set(dir ${KIT_SCRATCH}/configured)
    build_consumer(${usr} ${dir} ${case})
    file(READ ${dir}/linked-.txt linked)
    set(suffix a)
    if(kind STREQUAL "shared")
      set(suffix so.${KIT_VERSION})
    endif()
    if(NOT linked STREQUAL "${usr}/${libdir}/libquillet.${suffix}\n${usr}/${libdir}/libtolvane.${suffix}\n")
      message(FATAL_ERROR "a consumer configured with '${case}' links:\n${linked}")
    endif()
    file(REMOVE_RECURSE ${dir})
  endforeach()
  build_consumer(${usr} ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
  step("building the consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build)
  expect_needed(${KIT_SCRATCH}/build/libconsumer_service.so quillet tolvane)
  check_consumer(${KIT_SCRATCH}/build/consumer)
  build_consumer(${usr} ${KIT_SCRATCH}/build-static -G ${KIT_GENERATOR}
                 -DKIT_QUILLET_KIND=static -DKIT_TOLVANE_KIND=static)
  step("building the static consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build-static)
  expect_needed(${KIT_SCRATCH}/build-static/libconsumer_service.so)
  check_consumer(${KIT_SCRATCH}/build-static/consumer)
  refuse_consumer(${usr} ${KIT_SCRATCH}/refused
                  "quillet is already loaded as the shared library, not the static one"
                  -DKIT_TOLVANE_KIND=static)

  # pkg-config: the files name /usr, which a sysroot moves to the root. The linker takes the
  # shared libraries, which the program finds where ldconfig would have them found.
  set(ENV{PKG_CONFIG_LIBDIR} ${usr}/${libdir}/pkgconfig)
  capture(pc_libdir "pkg-config --variable=libdir" pkg-config --variable=libdir tolvane)
  if(NOT pc_libdir STREQUAL "/usr/${libdir}\n")
    message(FATAL_ERROR "pkg-config names '${pc_libdir}' as the library directory")
  endif()
  set(ENV{LD_LIBRARY_PATH} ${usr}/${libdir})
  check_pkgconfig(${usr}/${libdir}/pkgconfig ${root})
  unset(ENV{LD_LIBRARY_PATH})

  # Removed, the packages leave nothing of theirs behind.
  file(REMOVE ${KIT_SCRATCH}/ldconfig.log)
  dpkg_root(${root} "dpkg -r" -r libtolvane-kit-dev-dbgsym libtolvane-kit-dev)
  file(GLOB_RECURSE left ${usr}/*)
  if(left)
    message(FATAL_ERROR "dpkg -r left ${left}")
  endif()
  file(READ ${KIT_SCRATCH}/ldconfig.log called)
  if(NOT called STREQUAL "ldconfig \n")
    message(FATAL_ERROR "removing the package called '${called}'")
  endif()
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
       -DBUILD_SHARED_LIBS=ON -DTOLVANE_KIT_BUILD_BENCH=OFF -DTOLVANE_KIT_PACKAGE=OFF)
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
  dev_files(dev_files_shared lib shared)
  expect_files(${prefix} ${dev_files_shared})

  build_consumer(${prefix} ${KIT_SCRATCH}/build -G ${KIT_GENERATOR})
  step("building the consumer" ${CMAKE_COMMAND} --build ${KIT_SCRATCH}/build)
  expect_needed(${KIT_SCRATCH}/build/libconsumer_service.so quillet tolvane)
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
       -DTOLVANE_KIT_BUILD_EXAMPLES=OFF -DTOLVANE_KIT_PACKAGE=OFF)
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
  expect_files(${prefix} ${dev_files_static} ${libs_static} lib/libquilletd.a lib/libtolvaned.a
               lib/cmake/quillet/quillet-static-targets-debug.cmake
               lib/cmake/quillet/quillet-static-targets-release.cmake
               lib/cmake/tolvane/tolvane-static-targets-debug.cmake
               lib/cmake/tolvane/tolvane-static-targets-release.cmake)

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
