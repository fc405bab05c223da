# The Debian package: its changelog, copyright file and control fields, and
# the staging script that gives its tree what Debian asks of every package.

set(tombrel_debian_dir ${PROJECT_SOURCE_DIR}/cmake/debian)

# The package version is the project's; a changelog that lags behind it
# would ship a package whose history stops one release short.
file(STRINGS ${tombrel_debian_dir}/changelog tombrel_changelog_head LIMIT_COUNT 1)
if(NOT tombrel_changelog_head MATCHES "^tombrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog must begin with an entry for "
                      "tombrel ${PROJECT_VERSION}, not: ${tombrel_changelog_head}")
endif()

# Debian's copyright file carries the licence text itself, taken from LICENSE
# so the two cannot disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE tombrel_license_lines)
list(FILTER tombrel_license_lines EXCLUDE REGEX "^(MIT License|Copyright )")
list(GET tombrel_license_lines 0 line)
while(line STREQUAL "")  # the blank lines around the notice
  list(POP_FRONT tombrel_license_lines)
  list(GET tombrel_license_lines 0 line)
endwhile()
set(tombrel_license_text "")
foreach(line IN LISTS tombrel_license_lines)
  if(line STREQUAL "")
    string(APPEND tombrel_license_text " .\n")
  else()
    string(APPEND tombrel_license_text " ${line}\n")
  endif()
endforeach()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE tombrel_copyright_line REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" tombrel_copyright_holder "${tombrel_copyright_line}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tombrel

Files: *
Copyright: ${tombrel_copyright_holder}
License: Expat
${tombrel_license_text}")

find_program(TOMBREL_GZIP gzip REQUIRED)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "timidity | fluidsynth, fluid-soundfont-gm")

# Read back by cmake/debian/stage.cmake inside the staging tree.
set(CPACK_TOMBREL_GZIP ${TOMBREL_GZIP})
set(CPACK_TOMBREL_CHANGELOG ${tombrel_debian_dir}/changelog)
set(CPACK_TOMBREL_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
set(CPACK_TOMBREL_STRIP ${CMAKE_STRIP})
set(CPACK_TOMBREL_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_TOMBREL_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TOMBREL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tombrel)
set(CPACK_PRE_BUILD_SCRIPTS ${tombrel_debian_dir}/stage.cmake)

