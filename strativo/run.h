#pragma once
// The Strativo run: one volume in, one surfaces document out.

// Runs `Strativo [--outer-band default|adaptive] [--run-record]
// [--memory-limit GB] [filename.OCT] [surfaces.xml]` and returns the exit
// status: 0 for a completed run and for a wrong count of file names (after
// the usage line; options before the names do not count); 2 for an unknown
// option or a bad value (one line on standard error); 1 when the output
// path names something the surfaces file must not replace (the volume
// itself, a folder, a device or pipe, a link to one or to nothing), or the
// volume cannot be read, is too small to segment or needs more memory than
// the process may use (all decided before a sample is read; one line on
// standard error, no output file), or the surfaces file or the run record
// cannot be written (one line on standard error, memory line still
// printed; the surfaces file is then not replaced); 3 when the volume needs
// more than --memory-limit before it is read, or a graph search's graph
// cannot fit in what remains of any memory limit (checked before each
// graph is built; one line on standard error naming the search, the need
// and the limit, no surfaces file, and the run record says the same when
// one is asked for). Library failures (ITK, out of memory) propagate as
// exceptions; main turns them into a message and status 1.
int runStrativo(int argc, char** argv);
