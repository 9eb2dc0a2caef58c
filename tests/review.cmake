# StrativoReview: its server in-process on a tiny hand-made volume and
# document, and the program run as a child.
strativo_test(review_test review_test.cpp LIBS review_core)
add_dependencies(review_test StrativoReview StrativoReport)

# cpp-httplib's header brings in <regex>, whose libstdc++ 12 templates trip a
# false maybe-uninitialized warning inside their own headers at -O2 (as in
# run_test).
target_compile_options(review_test PRIVATE -Wno-maybe-uninitialized)

# The review page in headless Chromium (Debian's chromium, chromium-driver
# and python3-selenium), driven as a reviewer drives it, on a small
# generated volume: it runs the programs, so it is labelled slow (not run
# again under the sanitizers).
add_test(NAME ReviewPage
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/review_page_test.py)
set_tests_properties(ReviewPage PROPERTIES LABELS "slow;review" TIMEOUT 300
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;STRATIVO_BIN=${CMAKE_BINARY_DIR}/bin")
