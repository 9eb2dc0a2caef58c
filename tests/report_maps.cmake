# The colour range of StrativoReport's thickness maps: the rule on made-up
# maps, and the reports of generated eyes, normal and thin (the generator's
# truth at 128 x 64 x 512, no segmentation: a few seconds).
strativo_test(report_maps_test report_maps_test.cpp LIBS report_core)
add_dependencies(report_maps_test StrativoReport strativo_synth)
