# StrativoExport: its pieces in C++ (export_test), and each format read back
# by the libraries researchers use (NumPy, nibabel), through Debian's
# pytest, on small documents and volumes the tests make.

# The pieces in C++ (npy headers, the output file, the zip writer) and the
# program's refusals of inputs it cannot use, on hand-made documents and
# volumes.
strativo_test(export_test export_test.cpp LIBS export_core)
add_dependencies(export_test StrativoExport)
