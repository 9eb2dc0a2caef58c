# The review checks of failures confined to part of the volume, on
# hand-made documents and their sample volumes (no programs run).
strativo_test(report_local_checks_test report_local_checks_test.cpp LIBS report_core)
