# What `cmake --install` puts where: a stripped vexa in bin, the manual page
# in share/man/man1, the bash completion, and in the documentation folder
# (the location the help and -v print) the FAQ, the fleet guide, vexa_man
# (the manual page rendered as text, made at build time), the JSON Schema
# document of the --json output, the licence and the fleet recipes of
# contrib/ under examples/.

# The plain install strips vexa as Debian's packaging tools do: symbols,
# debugging information and the compiler's comment go; the build tree keeps
# them.
option(VEXA_INSTALL_STRIP "Strip vexa when installing it" ON)
install(TARGETS vexa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VEXA_INSTALL_STRIP AND CMAKE_STRIP)
  install(CODE "
    set(vexa_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexa\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                            --remove-section=.comment --remove-section=.note
                            \"\${vexa_installed}\"
                    RESULT_VARIABLE vexa_strip_status)
    if(NOT vexa_strip_status EQUAL 0)
      message(FATAL_ERROR \"could not strip \${vexa_installed}\")
    endif()")
endif()

set(vexa_doc_build ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${vexa_doc_build})

# vexa_man: groff formats it; without groff a plain fallback writes it (set
# VEXA_MAN_RENDERER to OFF to use the fallback on purpose).
find_program(VEXA_MAN_RENDERER NAMES groff
             DOC "groff, to render the manual page as text (OFF: a plain rendering)")
if(VEXA_MAN_RENDERER)
  set(vexa_groff -DGROFF=${VEXA_MAN_RENDERER})
else()
  set(vexa_groff "")
  message(STATUS "groff not found: vexa_man is a plain rendering of the manual page")
endif()
add_custom_command(
  OUTPUT ${vexa_doc_build}/vexa_man
  COMMAND ${CMAKE_COMMAND} ${vexa_groff} -DIN=${CMAKE_SOURCE_DIR}/vexa.1
          -DOUT=${vexa_doc_build}/vexa_man -P ${CMAKE_SOURCE_DIR}/cmake/render_man.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/vexa.1 ${CMAKE_SOURCE_DIR}/cmake/render_man.cmake
  COMMENT "Rendering the manual page as text"
  VERBATIM)

# The manual page is installed compressed, as man pages are on Debian, when
# gzip is there (it is on every Debian system); otherwise as it is.
find_program(VEXA_GZIP NAMES gzip)
set(vexa_doc_outputs ${vexa_doc_build}/vexa_man)
if(VEXA_GZIP)
  set(vexa_man_page ${vexa_doc_build}/vexa.1.gz)
  add_custom_command(
    OUTPUT ${vexa_man_page}
    COMMAND ${VEXA_GZIP} -9nc ${CMAKE_SOURCE_DIR}/vexa.1 > ${vexa_man_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/vexa.1
    COMMENT "Compressing the manual page")
  list(APPEND vexa_doc_outputs ${vexa_man_page})
else()
  set(vexa_man_page ${CMAKE_SOURCE_DIR}/vexa.1)
endif()
add_custom_target(vexa_docs ALL DEPENDS ${vexa_doc_outputs})

install(FILES ${vexa_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/FAQ ${CMAKE_SOURCE_DIR}/doc/FLEET.md ${vexa_doc_build}/vexa_man
              ${CMAKE_SOURCE_DIR}/doc/vexa.schema.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The fleet recipes that doc/FLEET.md describes, as examples beside it (not
# executable, as files under the documentation folder are on Debian; run
# the converter with bash or copy it).
install(FILES ${CMAKE_SOURCE_DIR}/contrib/ansible/vexa-collect.yml
              ${CMAKE_SOURCE_DIR}/contrib/prometheus/vexa-textfile
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The licence goes with every copy; the Debian package carries it as its
# copyright file instead.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT licence)
install(FILES ${CMAKE_SOURCE_DIR}/completion/vexa
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
