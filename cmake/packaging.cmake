# Debian packages with CPack (`cpack -G DEB` in a build tree, or the
# `packages` target). The 64-bit build gives
#   libkorbex0      the library                 (component runtime)
#   libkorbex-dev   headers, CMake package, .pc  (component dev)
#   korbex-standin  the adapter stand-in libControlCAN.so with the simulated
#                   drive; hosts with a real adapter install the maker's
#                   library instead               (component standin)
#   korbex-tools    korbex, the demos, korbex-drive-sim, manual pages (component tools)
#   python3-korbex  the Python package            (component python)
# and the 32-bit build gives libkorbex32-0 and korbex32-standin for i386.
string(TOLOWER ${KORBEX_LIB} _kx_name)
if(KORBEX_32)
  set(_kx_arch i386)
else()
  set(_kx_arch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korbex)
set(CPACK_PACKAGE_VENDOR "Korbex developers")
set(KORBEX_PACKAGE_CONTACT "Korbex developers <maintainers@korbex.example.org>" CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${KORBEX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CANopen master for CiA 402 servo drives")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_kx_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)

if(KORBEX_32)
  # The 32-bit runtime and its stand-in; headers and tools come from the
  # amd64 packages.
  set(CPACK_COMPONENTS_ALL runtime standin)
else()
  set(CPACK_COMPONENTS_ALL runtime dev standin tools python)
endif()
# Debian's rule: a hyphen before the SONAME version when the name ends in a digit.
if(_kx_name MATCHES "[0-9]$")
  set(_kx_runtime lib${_kx_name}-${PROJECT_VERSION_MAJOR})
else()
  set(_kx_runtime lib${_kx_name}${PROJECT_VERSION_MAJOR})
endif()
# The 32-bit packages have names of their own, so that they install beside
# the amd64 ones (this CPack writes no Multi-Arch field).
if(KORBEX_32)
  set(_kx_standin korbex32-standin)
else()
  set(_kx_standin korbex-standin)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_kx_runtime})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "CANopen master for CiA 402 servo drives - library
 Runs one CANopen master node on a USB-CAN adapter reached through the
 adapter library ControlCAN and offers a flat C interface: SDO, PDO, SYNC,
 NMT, heartbeat supervision, EMCY and named drive accessors.")
# dpkg-shlibdeps finds the system libraries; our own ones between the
# packages are named by hand (it cannot see across components).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_kx_standin} | libcontrolcan")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME lib${_kx_name}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_kx_runtime} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "CANopen master for CiA 402 servo drives - development files
 Headers, the CMake package (find_package(Korbex CONFIG)) and the pkg-config
 file of the Korbex library.")
set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME ${_kx_standin})
set(CPACK_DEBIAN_STANDIN_PACKAGE_PROVIDES libcontrolcan)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_STANDIN_DESCRIPTION "Adapter stand-in for Korbex with a simulated CiA 402 drive
 libControlCAN.so with a virtual CAN bus (in-process or over UDP multicast)
 and simulated servo drives, for running hosts without CAN hardware.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korbex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
# The tools install beside the adapter maker's libControlCAN.so: the
# stand-in, which has the same file name, is recommended only.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_kx_runtime} (= ${PROJECT_VERSION}), libqt5core5a, libc6, libstdc++6")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "korbex-standin (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Korbex command-line tool, demos and the simulated drive program
 korbex scans a CANopen bus, reads and writes drive objects, watches, records
 and replays the traffic and moves a drive. korbex-motion-demo moves a drive
 through the motion layer; korbex-demo shows the frames the library
 exchanges; korbex-drive-sim puts simulated drives on the stand-in's UDP or
 SocketCAN bus. korbex-demo and korbex-drive-sim need the stand-in
 (korbex-standin); korbex and korbex-motion-demo also run with the adapter
 maker's library.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korbex)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${_kx_runtime} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Korbex from Python (ctypes)
 The whole C interface of the Korbex library through ctypes, with a pythonic
 layer: a master that joins a running bus without resetting it, SDO access
 raising SdoAbortError, drive accessors as properties, objects by name from
 an EDS file, NMT and CiA 402 states as enums, event callbacks, the motion
 commands, and the library's log lines in Python's logging.")

# Native packages: a copyright file and a changelog in each one's doc folder,
# ldconfig by trigger for the two that hold shared libraries.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog)
foreach(_comp ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${_comp} _up)
  set(_pkg ${CPACK_DEBIAN_${_up}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION share/doc/${_pkg} COMPONENT ${_comp} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/standin.lintian-overrides.in ${CMAKE_BINARY_DIR}/debian/${_kx_standin} @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/${_kx_standin}
  DESTINATION share/lintian/overrides COMPONENT standin EXCLUDE_FROM_ALL)
include(CPack)
