strativo_test(strativo_test strativo_test.cpp LIBS strativo_program segmentation octvolume itk_lib)
# The command-line tests run the program and the volume-info tool themselves.
add_dependencies(strativo_test Strativo strativo_volume_info)

# The least volumes are segmented, a whole run each: seconds in a release
# build, minutes under the sanitizers, which the steps' own tests cover. The
# label is set once the discovered tests exist.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/strativo_test_labels.cmake
  "set_tests_properties(VolumeShapes.LeastOnesAreSegmented NoiseRun.EveryGraphAndThePeakStayWithinTheBound BadVolumeFile.ASymbolicLinkToAFileIsWrittenThrough PROPERTIES LABELS slow)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/strativo_test_labels.cmake)
