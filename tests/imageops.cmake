strativo_test(imageops_test imageops_test.cpp LIBS imageops itk_lib)
