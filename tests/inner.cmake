strativo_test(inner_test inner_test.cpp LIBS segmentation imageops)
