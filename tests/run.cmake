# End-to-end runs of the Strativo program on generated volumes. They need the
# programs themselves, found through STRATIVO_BIN_DIR.
find_package(nlohmann_json REQUIRED)
# The run record is checked against the document's SHA-256 and read as the
# report reads it.
strativo_test(run_test run_test.cpp LIBS tinyxml2_lib nlohmann_json::nlohmann_json digest report_core)
add_dependencies(run_test Strativo StrativoUp strativo_synth strativo_score)

# libstdc++ 12's <regex> trips a false maybe-uninitialized warning inside its
# own headers at -O2; the test's patterns need std::regex.
target_compile_options(run_test PRIVATE -Wno-maybe-uninitialized)
