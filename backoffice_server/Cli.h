#pragma once
// The command line of pellindrow-backoffice (see README.md in this folder).

#include <iosfwd>
#include <string>
#include <vector>

namespace pellindrow::bo {

// Runs one command; `args` excludes the program name. Returns the exit status: 0 done,
// 1 refused input or storage failure, 2 bad usage. Messages for the operator go to `err`
// and change nothing. "serve" blocks until SIGTERM or SIGINT; it must be called from the
// process's main thread before any other thread has started.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same, with the standard input given: "admin ... user add" reads the new operator's
// password from its first line (twice, without echo, when it is the process's terminal).
int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace pellindrow::bo
