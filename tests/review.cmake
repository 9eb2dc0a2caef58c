# StrativoReview: its server in-process on a tiny hand-made volume and
# document, and the program run as a child.
strativo_test(review_test review_test.cpp LIBS review_core)
add_dependencies(review_test StrativoReview StrativoReport)

# cpp-httplib's header brings in <regex>, whose libstdc++ 12 templates trip a
# false maybe-uninitialized warning inside their own headers at -O2 (as in
# run_test).
target_compile_options(review_test PRIVATE -Wno-maybe-uninitialized)
