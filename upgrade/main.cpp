/*
 * Hands the command line to `runUpgrade` and returns its result as exit status.
 */
#include "upgrade/upgrade_driver.h"

int main(int argc, char** argv) { return upgrade::runUpgrade(argc, argv); }
