// Child processes for tests: started with their standard input and output
// on pipes, read with bounded waits, ended within a bounded time.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vxtest {

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of the child's standard input
    int out = -1;  // read end of the child's standard output

    // Starts args[0] (looked up on PATH); standard error is inherited.
    bool start(const std::vector<std::string> &args);
    // Reads the child's output until it closes, ms have passed, or (oneLine)
    // a line end arrived.
    std::string read(int ms, bool oneLine);
    // Writes all of text to the child's input; false when it is gone.
    bool write(const std::string &text);
    // Closes the child's input and output, waits up to 5 s, then kills it;
    // the wait status (-1 when there was no child).
    int finish();
    ~Child() { finish(); }
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
};

// Runs args to their end (at most ms); their standard output.  *exitCode is
// the exit status, -1 when the child did not start or end normally.
std::string runChild(const std::vector<std::string> &args, int *exitCode = nullptr,
                     int ms = 120000);

// What a finished process gave: its exit status (-1 when it did not end
// normally) and its standard output and error.
struct Result {
    int rc = -1;
    std::string out, err;
};

// The whole content of a file (empty when it cannot be read), and a file
// made (or replaced) with body.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &body);

}  // namespace vxtest
