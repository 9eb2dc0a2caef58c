# End-to-end runs of the Strativo program on generated volumes. They need the
# programs themselves, found through STRATIVO_BIN_DIR.
strativo_test(run_test run_test.cpp LIBS)
add_dependencies(run_test Strativo strativo_synth strativo_score)

# Runs on a 400 x 400 grid or 1000 A-scans wide take long under the
# sanitizers: label them slow so that run can leave them out
# (ctest -LE slow). The labels are set once the discovered tests exist.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/run_test_labels.cmake
  "set_tests_properties(StrativoRun.ScanOfFourHundredByFourHundred StrativoRun.ScanOfThousandAScansPerBScan PROPERTIES LABELS slow)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/run_test_labels.cmake)
