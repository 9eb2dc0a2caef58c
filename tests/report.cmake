# StrativoReport: its library's pieces, and the program on hand-made
# documents and a generated volume. The generated volume, its truth and
# Strativo's run of it are made once into report_fixture/ and kept.
strativo_test(report_test report_test.cpp LIBS report_core strativo_tools surfacefile)
add_dependencies(report_test StrativoReport StrativoUp Strativo strativo_synth)
target_compile_definitions(report_test PRIVATE REPORT_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/report_fixture")

# Two cases are marked slow in the source: the one on Strativo's own run
# segments the volume first (a minute, many under the sanitizers), and the
# one that kills the program at every step of replacing its folder runs it
# dozens of times.
