# Install rules, the CMake package (find_package(krinet)), krinet.pc and the Debian packages (CPack).
include(CMakePackageConfigHelpers)

set(KR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/krinet)

# Headers keep their layer folders, so consumers write #include "smtp/krSmtp.h" as the library does.
# The layers' own plumbing is not installed: no public header includes it (tests/package/run compiles
# every installed header alone against the installed tree).
# The same headers once more as component "headers", outside a full install and the packages:
# scripts/docs builds the manual from them (cmake --install BUILD --component headers).
foreach(_kr_component dev headers)
  if(_kr_component STREQUAL "headers")
    set(_kr_exclude EXCLUDE_FROM_ALL)
  else()
    set(_kr_exclude)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/krinet
    COMPONENT ${_kr_component} ${_kr_exclude} FILES_MATCHING PATTERN "*.h"
    PATTERN "*Internal.h" EXCLUDE
    PATTERN "krCommon.h" EXCLUDE
    PATTERN "krOpenSslHandles.h" EXCLUDE)
endforeach()

set(_kr_targets krinet)
if(TARGET krinet_static)
  list(APPEND _kr_targets krinet_static)
endif()
install(TARGETS ${_kr_targets} EXPORT krinetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/krinet)
install(EXPORT krinetTargets NAMESPACE krinet:: DESTINATION ${KR_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/krinetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/krinetConfig.cmake INSTALL_DESTINATION ${KR_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/krinetConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/krinetConfig.cmake ${PROJECT_BINARY_DIR}/krinetConfigVersion.cmake
  DESTINATION ${KR_CMAKE_DIR} COMPONENT dev)

# krinet.pc links whichever libkrinet sits in libdir (the shared one when both do); krinet-static.pc
# always the static one. Both find their prefix from their own folder.
file(RELATIVE_PATH KR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KR_PC_TO_PREFIX "${KR_PC_TO_PREFIX}")
if(BUILD_SHARED_LIBS)
  set(KR_PC_REQUIRES Requires.private)
else()
  set(KR_PC_REQUIRES Requires)
endif()
foreach(_pc krinet krinet-static)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
# A stripped install (cmake --install --strip, and CPack for the packages) also drops the static
# library's debug sections: CMake strips only executables and shared libraries.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libkrinet.a\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)

# The tools find libkrinet relative to themselves, so an install into a private prefix runs without
# LD_LIBRARY_PATH (lintian accepts $ORIGIN paths).
file(RELATIVE_PATH _kr_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
foreach(_tool krsend krmailsink krsample)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_kr_bin_to_lib}")
  endif()
endforeach()

# Man pages and the Debian documentation files, compressed as Debian wants them.
find_program(KR_GZIP gzip REQUIRED)
set(_kr_doc_outputs)
function(kr_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KR_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(_kr_doc_outputs ${_kr_doc_outputs} ${output} PARENT_SCOPE)
endfunction()
foreach(_page krsend krmailsink krsample)
  kr_gzip_file(${PROJECT_SOURCE_DIR}/docs/man/${_page}.1 ${PROJECT_BINARY_DIR}/man/${_page}.1.gz)
endforeach()
kr_gzip_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/packaging)
add_custom_target(kr_docs ALL DEPENDS ${_kr_doc_outputs})

if(TARGET krsend AND TARGET krmailsink)
  install(TARGETS krsend krmailsink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/man/krsend.1.gz ${PROJECT_BINARY_DIR}/man/krmailsink.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(TARGET krsample)
  install(TARGETS krsample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sample)
  install(FILES ${PROJECT_BINARY_DIR}/man/krsample.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sample)
endif()

# Debian packages: libkrinet0 (the shared library), libkrinet-dev, krinet-tools, krinet-sample.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME krinet)
set(CPACK_PACKAGE_VENDOR "krinet developers")
set(CPACK_PACKAGE_CONTACT "krinet developers <developers@krinet.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "internet components for sending e-mail")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkrinet.so.0 is built here: dpkg-shlibdeps looks for it in the build tree, and the packages that
# link it name libkrinet0 themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://krinet.invalid/")
set(_kr_exact "(= ${PROJECT_VERSION})")

set(CPACK_COMPONENTS_ALL lib dev)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkrinet${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger rather than from maintainer scripts.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
# The lintian warnings that remain, each with the reason it stays.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/libkrinet0
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT lib)
set(CPACK_COMPONENT_LIB_DESCRIPTION "internet components for sending e-mail - shared library\n SMTP with STARTTLS or implicit TLS and SASL logins, SOCKS proxies, MIME\n messages with attachments and encoded headers, charsets and international\n domain names, DKIM and DNS.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkrinet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkrinet${PROJECT_VERSION_MAJOR} ${_kr_exact}, libssl-dev (>= 3)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "internet components for sending e-mail - development files\n Headers, the static library, the CMake package and the pkg-config file\n of krinet.")
if(TARGET krsend)
  list(APPEND CPACK_COMPONENTS_ALL tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME krinet-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libkrinet${PROJECT_VERSION_MAJOR} ${_kr_exact}")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line mail sender and local capture server\n krsend sends one message through an SMTP server from scripts and terminals;\n krmailsink is a local SMTP server that keeps what it receives as .eml files.")
endif()
if(TARGET krsample)
  list(APPEND CPACK_COMPONENTS_ALL sample)
  set(CPACK_DEBIAN_SAMPLE_PACKAGE_NAME krinet-sample)
  set(CPACK_DEBIAN_SAMPLE_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_SAMPLE_PACKAGE_DEPENDS "libkrinet${PROJECT_VERSION_MAJOR} ${_kr_exact}")
  set(CPACK_COMPONENT_SAMPLE_DESCRIPTION "sample mail form of the krinet library\n A small Qt window: fill in server, login, sender, recipient and text,\n and press Send.")
endif()

# Every package carries the copyright and changelog files Debian requires.
foreach(_comp lib dev tools sample)
  string(TOUPPER ${_comp} _up)
  if(DEFINED CPACK_DEBIAN_${_up}_PACKAGE_NAME)
    set(_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_up}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${_doc} COMPONENT ${_comp})
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_doc} COMPONENT ${_comp})
  endif()
endforeach()
include(CPack)
