strativo_test(outer_test outer_test.cpp
  LIBS outer_segmentation inner_segmentation strativo_core imageops tinyxml_lib)
add_dependencies(outer_test strativo_synth)
