# Every exported function of the public headers must carry a doc comment:
# the build fails otherwise. `docs` builds the HTML reference with Doxygen
# into <build>/docs/html.
find_program(KORBEX_PYTHON3_DOCS python3 PATHS /usr/bin NO_DEFAULT_PATH)
file(GLOB _kx_public_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/korbex.h ${CMAKE_SOURCE_DIR}/include/korbex/*.h)
if(KORBEX_PYTHON3_DOCS)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/header_docs.stamp
    COMMAND ${KORBEX_PYTHON3_DOCS} ${CMAKE_SOURCE_DIR}/scripts/check_header_docs.py ${CMAKE_SOURCE_DIR}/include
            ${CMAKE_BINARY_DIR}/header_docs.stamp
    DEPENDS ${_kx_public_headers} ${CMAKE_SOURCE_DIR}/scripts/check_header_docs.py
    COMMENT "Every exported function has a doc comment")
  add_custom_target(header_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/header_docs.stamp)
  add_dependencies(${KORBEX_LIB} header_docs)
endif()

find_program(KORBEX_DOXYGEN doxygen)
if(KORBEX_DOXYGEN)
  configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${KORBEX_DOXYGEN} ${CMAKE_BINARY_DIR}/Doxyfile
    DEPENDS ${_kx_public_headers} ${CMAKE_SOURCE_DIR}/docs/mainpage.md
    COMMENT "HTML reference in ${CMAKE_BINARY_DIR}/docs/html"
    VERBATIM)
endif()
