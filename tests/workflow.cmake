# The batch workflow (workflow/) end to end: on this machine, and through a
# single-node Slurm cluster that the test starts and stops. They run the
# programs on small volumes, so they are labelled slow (not run again under
# the sanitizers). The Slurm test is labelled slurm too: leave it out with
# ctest -LE slurm where no Slurm daemons can start; without root it reports
# itself skipped.
add_test(NAME WorkflowLocal
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/workflow_local_test.sh ${CMAKE_BINARY_DIR}/bin)
add_test(NAME WorkflowSlurm
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/workflow_slurm_test.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(WorkflowLocal PROPERTIES LABELS "slow;workflow" TIMEOUT 900)
set_tests_properties(WorkflowSlurm PROPERTIES LABELS "slow;workflow;slurm" TIMEOUT 900 SKIP_RETURN_CODE 77)
# The workflow's pure helpers (inputs.py, cohort.py) on folders the test
# makes: fast, so not labelled slow. Debian's pytest (python3-pytest) runs
# them; nothing is written into the source tree.
add_test(NAME WorkflowHelpers
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/workflow_helpers_test.py)
set_tests_properties(WorkflowHelpers PROPERTIES LABELS workflow ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# A study's pure parts (study_*.py: the sample sheet, the orientation, the
# statistics' summaries and fallbacks, the study folder): fast. The study
# end to end on a generated cohort of 72 small volumes, its page in headless
# Chromium: slow (two to three minutes on four cores).
add_test(NAME StudyHelpers
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/study_test.py)
set_tests_properties(StudyHelpers PROPERTIES LABELS workflow ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
add_test(NAME WorkflowStudy
  COMMAND pytest-3 -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/workflow_study_test.py)
set_tests_properties(WorkflowStudy PROPERTIES LABELS "slow;workflow" TIMEOUT 900
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;STRATIVO_BIN=${CMAKE_BINARY_DIR}/bin")
