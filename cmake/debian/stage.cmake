# Runs inside cpack on the staging tree of a package, just before it is
# packed: Debian wants its programs stripped, its manual pages and changelog
# compressed, and a copyright file in every package. Other generators get
# the tree as it was installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/${CPACK_TOMBREL_DOCDIR}")

# -n keeps the name and time out of the gzip header, so the same sources
# give the same package.
function(tombrel_gzip file)
  execute_process(COMMAND "${CPACK_TOMBREL_GZIP}" -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Cannot compress ${file}")
  endif()
  file(CHMOD "${file}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# cpack has stripped the symbols already; the compiler's notes go too, as
# Debian's own packaging tools take them out.
file(GLOB programs "${root}/${CPACK_TOMBREL_BINDIR}/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TOMBREL_STRIP}" --remove-section=.comment --remove-section=.note
                          "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Cannot strip ${program}")
  endif()
endforeach()

file(GLOB pages "${root}/${CPACK_TOMBREL_MANDIR}/man*/*.[1-9]")
foreach(page IN LISTS pages)
  tombrel_gzip("${page}")
endforeach()

file(COPY "${CPACK_TOMBREL_CHANGELOG}" "${CPACK_TOMBREL_COPYRIGHT}" DESTINATION "${docdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
tombrel_gzip("${docdir}/changelog")
