# The two-machine tests (network namespaces, an OpenSSH server, an sshfs
# mount) carry the label "netfs": `ctest -L netfs` runs only them, `-LE netfs`
# leaves them out. Their soak loads the processors for half a minute, so it
# runs with nothing beside it.
foreach(netfs_test IN LISTS quendrix_tests_TESTS)
  if(netfs_test MATCHES "^NetworkFileSystem\\.")
    set_tests_properties(${netfs_test} PROPERTIES LABELS netfs)
  endif()
  if(netfs_test STREQUAL "NetworkFileSystem.WritersOnBothMachinesLeaveOnlyWholeTexts")
    set_tests_properties(${netfs_test} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
