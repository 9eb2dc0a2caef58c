strativo_test(review_edits_test review_edits_test.cpp LIBS review_edits)
# One case converts its document with the built StrativoUp.
add_dependencies(review_edits_test StrativoUp)
