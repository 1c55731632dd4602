# Read by cpack before it makes a package. A Debian package installs in
# /usr, and vexa names its FAQ and vexa_man under the prefix it was
# configured for, so the build must have been configured for /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "vexa was configured for ${CPACK_PACKAGING_INSTALL_PREFIX}, and a Debian "
    "package installs in /usr: configure a build with "
    "-DCMAKE_INSTALL_PREFIX=/usr for the package.")
endif()
