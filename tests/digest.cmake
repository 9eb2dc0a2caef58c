# SHA-256 against published test vectors, of bytes and of files.
strativo_test(digest_test digest_test.cpp LIBS digest)
