strativo_test(common_test common_test.cpp LIBS segmentation_common imageops itk_lib)
