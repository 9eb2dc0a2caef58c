strativo_test(upgrade_test upgrade_test.cpp LIBS upgrade_core)
# The driver cases run the built program.
add_dependencies(upgrade_test StrativoUp)
