strativo_test(outer_test outer_test.cpp
  LIBS segmentation octvolume imageops tinyxml_lib)
add_dependencies(outer_test strativo_synth)
