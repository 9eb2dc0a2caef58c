# StrativoExport: its pieces in C++ (export_test), and each format read back
# by the libraries researchers use (NumPy, nibabel), through Debian's
# pytest, on small documents and volumes the tests make.
