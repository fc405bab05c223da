# Installing and packaging.
#
# `cmake --install` puts the program and its manual page under the prefix,
# as any other package's files would be. The Debian package holds the same
# files plus what Debian asks of every package (its copyright file and a
# compressed changelog, a compressed manual page); those extras are made in
# the package's staging tree, so a plain install is left as it is
# (cmake/debian/package.cmake).
#
# A Windows build makes a zip instead, to unpack anywhere: the program and
# its documents side by side.

if(WIN32)
  install(TARGETS tombrel RUNTIME DESTINATION . COMPONENT tombrel)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT tombrel)
else()
  install(TARGETS tombrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tombrel)
  install(FILES ${PROJECT_SOURCE_DIR}/man/tombrel.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tombrel)
endif()

set(CPACK_PACKAGE_NAME tombrel)
set(CPACK_PACKAGE_VENDOR "Tombrel developers")
set(CPACK_PACKAGE_CONTACT "Tombrel developers <tombrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "composes a new piece for pitched percussion at every run")
set(CPACK_PACKAGE_DESCRIPTION
"Tombrel is a small console program that, each time it starts, composes a
new piece for an ensemble of pitched percussion (glockenspiel, vibraphone,
marimba, xylophone, tubular bells, timpani, steel drums, woodblock and
others) and writes it to the working directory as a Standard MIDI File,
ready for any General MIDI synthesizer such as TiMidity++ or FluidSynth.
A piece has 4 to 8 tracks of about 64 bars at 70 to 149 quarter notes per
minute. The program takes no options and needs no configuration.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the program's own component goes into the package, whatever else the
# build tree may come to install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tombrel;tombrel;/")

if(WIN32)
  # tombrel-1.0.0-win64.zip: CPack names a 64-bit Windows build win64 itself.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(${PROJECT_SOURCE_DIR}/cmake/debian/package.cmake)
endif()

include(CPack)
