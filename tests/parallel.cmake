# Worker threads: their count and a loop whose chunk throws.
strativo_test(parallel_test parallel_test.cpp LIBS parallel)
