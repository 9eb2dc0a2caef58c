strativo_test(strativo_test strativo_test.cpp LIBS strativo_program segmentation octvolume itk_lib)
# The command-line tests run the program and the volume-info tool themselves.
add_dependencies(strativo_test Strativo strativo_volume_info)
