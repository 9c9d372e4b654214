# Installation: the library with a versioned SONAME, its public headers, a
# CMake package (find_package(Korbex CONFIG) -> Korbex::Korbex), a pkg-config
# file, the adapter stand-in as a component of its own, and the tools.
#
# Components:
#   runtime  the library (libKorbex.so.N / libKorbex32.so.N)
#   dev      headers, the unversioned link name, CMake package, pkg-config file
#   standin  libControlCAN.so, the adapter stand-in with the simulated drive
#   tools    korbex, the demos and korbex-drive-sim, with their manual pages
include(CMakePackageConfigHelpers)

# Libraries go to the multiarch folder (lib/x86_64-linux-gnu, lib/i386-linux-gnu)
# so that both builds can share one prefix, as Debian lays them out.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KORBEX_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE STRING "Library folder below the prefix")
else()
  set(KORBEX_INSTALL_LIBDIR "lib" CACHE STRING "Library folder below the prefix")
endif()
set(KORBEX_INSTALL_INCLUDEDIR "include")
set(KORBEX_INSTALL_BINDIR "bin")
set(KORBEX_INSTALL_CMAKEDIR "${KORBEX_INSTALL_LIBDIR}/cmake/${KORBEX_LIB}")

set_target_properties(${KORBEX_LIB} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")  # finds the stand-in (or the vendor's ControlCAN) beside it
# The public include folder of the source tree must not end up in the
# installed package: consumers get the installed headers instead.
set_property(TARGET ${KORBEX_LIB} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${KORBEX_INSTALL_INCLUDEDIR}>)

install(TARGETS ${KORBEX_LIB} EXPORT KorbexTargets
  LIBRARY DESTINATION ${KORBEX_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS ${KORBEX_LIB} EXPORT KorbexTargets
  LIBRARY DESTINATION ${KORBEX_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
install(FILES include/korbex.h DESTINATION ${KORBEX_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY include/korbex DESTINATION ${KORBEX_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

install(EXPORT KorbexTargets NAMESPACE Korbex:: DESTINATION ${KORBEX_INSTALL_CMAKEDIR} COMPONENT dev)
# The 32-bit package is found as Korbex32 but gives the same target name, so
# a consumer's CMake code does not depend on the build it links against.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/templates/KorbexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/${KORBEX_LIB}Config.cmake
  INSTALL_DESTINATION ${KORBEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${KORBEX_LIB}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/${KORBEX_LIB}Config.cmake ${CMAKE_BINARY_DIR}/${KORBEX_LIB}ConfigVersion.cmake
  DESTINATION ${KORBEX_INSTALL_CMAKEDIR} COMPONENT dev)

string(TOLOWER ${KORBEX_LIB} KORBEX_PC_NAME)
# The file finds its prefix relative to its own folder, so the tree can move.
file(RELATIVE_PATH KORBEX_PC_UP /p/${KORBEX_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" KORBEX_PC_UP "${KORBEX_PC_UP}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/templates/korbex.pc.in ${CMAKE_BINARY_DIR}/${KORBEX_PC_NAME}.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${KORBEX_PC_NAME}.pc DESTINATION ${KORBEX_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The stand-in keeps the vendor library's plain name (no SONAME version), so
# that the adapter maker's libControlCAN.so can take its place. The library
# needs it at link time of a consumer (rpath-link), hence its place in the
# package's export set as Korbex::ControlCAN.
set_property(TARGET ControlCAN PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>)
install(TARGETS ControlCAN EXPORT KorbexTargets LIBRARY DESTINATION ${KORBEX_INSTALL_LIBDIR} COMPONENT standin)

# Tools find the library next to them in the prefix, wherever it is.
set(_kx_tools)
foreach(t korbex_demo motion_demo korbex-drive-sim korbex_cli)
  if(TARGET ${t})
    list(APPEND _kx_tools ${t})
    file(RELATIVE_PATH _rel ${CMAKE_INSTALL_PREFIX}/${KORBEX_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${KORBEX_INSTALL_LIBDIR})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel}")
  endif()
endforeach()
if(_kx_tools)
  install(TARGETS ${_kx_tools} RUNTIME DESTINATION ${KORBEX_INSTALL_BINDIR} COMPONENT tools)
endif()
# On PATH the demos carry the project's prefix (korbex-demo, korbex-motion-demo);
# in the build tree they keep their target names. Each installed program has
# its manual page.
set(_kx_installed_names korbex_demo=korbex-demo motion_demo=korbex-motion-demo korbex-drive-sim=korbex-drive-sim
    korbex_cli=korbex)
foreach(_pair ${_kx_installed_names})
  string(REPLACE "=" ";" _pair ${_pair})
  list(GET _pair 0 _target)
  list(GET _pair 1 _name)
  if(NOT TARGET ${_target})
    continue()
  endif()
  get_target_property(_built ${_target} OUTPUT_NAME)
  if(NOT _built)
    set(_built ${_target})
  endif()
  if(NOT _built STREQUAL _name)
    install(CODE "
      set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KORBEX_INSTALL_BINDIR}\")
      file(RENAME \"\${_bin}/${_built}\" \"\${_bin}/${_name}\")"
      COMPONENT tools)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${_name}.1 ${CMAKE_BINARY_DIR}/man/${_name}.1 @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/${_name}.1)
  install(FILES ${CMAKE_BINARY_DIR}/man/${_name}.1.gz DESTINATION share/man/man1 COMPONENT tools)
endforeach()
