strativo_test(outer_test outer_test.cpp
  LIBS segmentation octvolume imageops tinyxml_lib)

# The end-to-end case on a 400-B-scan volume takes long under the sanitizers:
# label it slow so that run can leave it out (ctest -LE slow). The label is
# set once the discovered tests exist, i.e. after the discovery's own file.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/outer_test_labels.cmake
  "set_tests_properties(OuterEndToEnd.FindsTheFiveOuterSurfacesOfAScanWithDiscField PROPERTIES LABELS slow)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/outer_test_labels.cmake)
add_dependencies(outer_test strativo_synth)
