# End-to-end runs of the Strativo program on generated volumes. They need the
# programs themselves, found through STRATIVO_BIN_DIR.
strativo_test(run_test run_test.cpp LIBS tinyxml2_lib)
add_dependencies(run_test Strativo StrativoUp strativo_synth strativo_score)

# Every run searches graphs of millions of nodes: minutes under the
# sanitizers, which the inner step's own tests already cover on small
# volumes. Label them slow so that run leaves them out (ctest -LE slow). The
# labels are set once the discovered tests exist.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/run_test_labels.cmake
  "set_tests_properties(StrativoRun.ScanOfFourHundredByFourHundred StrativoRun.DegenerateRetinaKeepsItsPigmentEpithelium StrativoRun.ScanOfThousandAScansPerBScan StrativoRun.ScanOfAnotherSize StrativoRun.SampleSurfacesSurviveTheUpgrade PROPERTIES LABELS slow)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/run_test_labels.cmake)

# libstdc++ 12's <regex> trips a false maybe-uninitialized warning inside its
# own headers at -O2; the test's patterns need std::regex.
target_compile_options(run_test PRIVATE -Wno-maybe-uninitialized)
