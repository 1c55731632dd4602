# The Debian package: `cpack -G DEB` in the build folder makes
# vexa_VERSION-1_ARCH.deb with the files that `cmake --install` puts, plus
# the copyright file (the MIT licence in Debian's machine-readable form) and
# a Debian changelog in the documentation folder.
#
# The package installs in the prefix vexa was configured for, because the
# help and -v print the documentation folder under that prefix. A Debian
# package belongs in /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr.

set(VEXA_DEB_MAINTAINER "the vexa authors <vexa@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# The copyright file, from LICENSE: the licence text after the copyright
# line, indented one blank, with " ." for its blank lines.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE vexa_license)
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" vexa_license_body "${vexa_license}")
string(REGEX REPLACE "\n+$" "" vexa_license_body "${vexa_license_body}")
string(REPLACE "\n\n" "\n.\n" vexa_license_body "${vexa_license_body}")
string(REPLACE "\n" "\n " vexa_license_body "${vexa_license_body}")
file(CONFIGURE OUTPUT ${vexa_doc_build}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vexa

Files: *
Copyright: 2026 the vexa authors
License: Expat

License: Expat
 ${vexa_license_body}
" @ONLY)

# The Debian changelog, compressed without a time stamp in its header.
string(TIMESTAMP vexa_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${vexa_doc_build}/changelog.Debian CONTENT
"vexa (${PROJECT_VERSION}-1) unstable; urgency=medium

  * Package of vexa ${PROJECT_VERSION}.

 -- ${VEXA_DEB_MAINTAINER}  ${vexa_deb_date}
" @ONLY)
set(vexa_debian_files ${vexa_doc_build}/copyright)
if(VEXA_GZIP)
  add_custom_command(
    OUTPUT ${vexa_doc_build}/changelog.Debian.gz
    COMMAND ${VEXA_GZIP} -9nc ${vexa_doc_build}/changelog.Debian > ${vexa_doc_build}/changelog.Debian.gz
    DEPENDS ${vexa_doc_build}/changelog.Debian
    COMMENT "Compressing the Debian changelog")
  add_custom_target(vexa_debian_changelog ALL DEPENDS ${vexa_doc_build}/changelog.Debian.gz)
  list(APPEND vexa_debian_files ${vexa_doc_build}/changelog.Debian.gz)
endif()
# Only the package holds these: a plain install leaves them out.
install(FILES ${vexa_debian_files} DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR "the vexa authors")
set(CPACK_PACKAGE_CONTACT "${VEXA_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the files that processes hold open")
set(CPACK_PACKAGE_DESCRIPTION
"vexa lists the files that processes hold open on Linux: regular files,
directories, devices, pipes, sockets of every family the kernel reports,
memory-mapped files, and each process's current directory, root directory
and program text, all read from /proc.
The listing can be narrowed by file, directory tree, file system, process,
user, command, descriptor, Internet address, port and TCP state, and can be
printed as aligned columns, as fields for programs, or as bare process IDs.
Calls that can hang on an unresponsive network file system run in a helper
process under a time-out.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The files of every install but the licence, which the copyright file
# holds, and the Debian files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};vexa;Unspecified;/" "${CMAKE_BINARY_DIR};vexa;debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from dpkg-shlibdeps (dpkg-dev) when it is
# there; otherwise they are the C and C++ run-time libraries vexa links.
find_program(VEXA_DPKG_SHLIBDEPS NAMES dpkg-shlibdeps)
if(VEXA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_check.cmake)
include(CPack)
