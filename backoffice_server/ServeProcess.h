#pragma once
// The pellindrow-backoffice executable run as a child process, its standard output read
// through a pipe: for the load tool's servers and for tests that need the server's own
// process (its exit, its memory). Killed when this object goes, unless terminated.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace pellindrow::bo {

class ServeProcess {
public:
    // `program`: the pellindrow-backoffice executable; `args` follow its name.
    // `errorFile`: where its standard error goes (empty: this process's).
    ServeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errorFile = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0)
            pid_ = -1;
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    ~ServeProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    bool started() const { return pid_ > 0; }

    // The first line the server prints, waiting up to 30 s for it.
    std::string firstLine()
    {
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(out_, &c, 1) != 1)
                break;
            line += c;
        }
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    // Stops it with SIGTERM and returns its exit status; again, the same status (never a
    // signal to pid -1, which would reach every process).
    int terminate()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }

    pid_t pid() const { return pid_; }

    // The most memory the process has held resident so far, in KiB (0 if unknown).
    long peakResidentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int exitStatus_ = -1;
};

}  // namespace pellindrow::bo
