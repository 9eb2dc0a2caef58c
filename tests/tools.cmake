strativo_test(tools_test tools_test.cpp LIBS strativo_tools octvolume surfacefile)
# Some cases run the generator, the scorer and the picture program.
add_dependencies(tools_test strativo_synth strativo_score strativo_picture)
