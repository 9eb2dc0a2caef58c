#pragma once
// Running a program as if its disk filled up part way, for the tests that
// check that a failed write leaves the earlier output as it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// What a program run under the limit did: its exit status (-1 when it did
// not exit normally) and what it printed.
struct LimitedRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] the program's path) in a child process whose files
// may grow to `bytes` at most, with SIGXFSZ ignored: a write beyond the limit
// then fails with EFBIG, as on a full disk, instead of ending the program.
// Its standard output and error go to the files `out` and `err` (keep them
// small: they are under the limit too), whose contents are returned.
inline LimitedRun runUnderFileSizeLimit(const std::vector<std::string>& argv, rlim_t bytes, const std::string& out,
                                        const std::string& err) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents(out), contents(err)};
}
