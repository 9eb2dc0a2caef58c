# StrativoReview: its server in-process on a tiny hand-made volume and
# document, and the program run as a child.
strativo_test(review_test review_test.cpp LIBS review_core)
add_dependencies(review_test StrativoReview)
