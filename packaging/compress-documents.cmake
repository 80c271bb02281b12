# SPDX-License-Identifier: MIT
# Run by CPack on the package's tree before it is packed: the README and the
# documents in the package's doc directory are compressed, as Debian keeps
# them. Byte for byte the same on every build (gzip -n: no name, no time).
file(GLOB_RECURSE documents
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/quendrix/README.md"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/quendrix/docs/*.md")
foreach(document ${documents})
  execute_process(COMMAND gzip -9n "${document}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot compress ${document}")
  endif()
endforeach()
