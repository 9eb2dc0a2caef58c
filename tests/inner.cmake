strativo_test(inner_test inner_test.cpp LIBS inner_segmentation imageops)
