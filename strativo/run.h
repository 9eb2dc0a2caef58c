#pragma once
// The Strativo run: one volume in, one surfaces document out.

// Runs `Strativo [filename.OCT] [surfaces.xml]` and returns the exit status:
// 0 for a completed run and for a wrong argument count (after the usage
// line); 1 when the volume cannot be read or is too small to segment (one
// line on standard error, no output file) or the surfaces file cannot be
// written (message on standard error, memory line still printed). Library failures (ITK, out of memory)
// propagate as exceptions; main turns them into a message and status 1.
int runStrativo(int argc, char** argv);
