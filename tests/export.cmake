# StrativoExport: its pieces in C++ (export_test), and each format read back
# by the libraries researchers use (NumPy, nibabel), through Debian's
# pytest, on small documents and volumes the tests make.

# eyepy's .eye, read back as eyepy's loader reads it (zipfile, NumPy, json;
# eyepy itself is not needed), on a hand-made volume and document.
add_test(NAME ExportEye
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/export_eye_test.py)
set_tests_properties(ExportEye PROPERTIES LABELS export TIMEOUT 120
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;STRATIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# NIfTI label volumes read, edited and written back with nibabel (Debian's
# python3-nibabel), and imported again, on a small generated volume.
add_test(NAME ExportNifti
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/export_nifti_test.py)
set_tests_properties(ExportNifti PROPERTIES LABELS export TIMEOUT 300
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;STRATIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
