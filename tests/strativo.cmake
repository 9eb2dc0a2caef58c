find_package(nlohmann_json REQUIRED)
strativo_test(strativo_test strativo_test.cpp LIBS strativo_program segmentation octvolume itk_lib
              nlohmann_json::nlohmann_json)
# The command-line tests run the program and the volume-info tool themselves,
# and the memory-limit runs a generated volume.
add_dependencies(strativo_test Strativo strativo_volume_info strativo_synth)
