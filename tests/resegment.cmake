# The segmentation run again under pins, on a generated volume whose default
# band fails: the generator and Strativo make the volume and its document.
strativo_test(resegment_test resegment_test.cpp LIBS strativo_resegment report_core octvolume)
add_dependencies(resegment_test Strativo strativo_synth)
