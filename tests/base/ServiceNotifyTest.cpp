// The reader tells systemd it is ready and pings the watchdog from its main loop: a
// loop that stands still stops the pings (so systemd restarts the reader), and they
// come back when the loop turns again. A reader started by the update's installer
// inherits the old reader's service environment: it claims the main process and keeps
// the watchdog going although WATCHDOG_PID names the reader it replaced. The test is
// the service manager: it owns the notify socket and reads what the child reader sends.

#include <QByteArray>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class NotifySocket {
public:
    NotifySocket()
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An abstract socket name: nothing left on disk, unique per test process.
        path_ = "@pellindrow-watchdog-test-" + std::to_string(::getpid());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, path_.c_str() + 1, path_.size() - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size())) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next message, or empty when none comes within `ms`.
    std::string next(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        if (r <= 0)
            return {};
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Waits (bounded) for a message holding `what`; false when none came.
    bool waitFor(const std::string& what, int boundMs) { return !messageWith(what, boundMs).empty(); }

    // The first message (bounded wait) holding `what`; empty when none came.
    std::string messageWith(const std::string& what, int boundMs)
    {
        for (int waited = 0; waited < boundMs; waited += 100) {
            const std::string m = next(100);
            if (m.find(what) != std::string::npos)
                return m;
        }
        return {};
    }

    // Throws away what has already arrived.
    void drain()
    {
        while (!next(0).empty()) {
        }
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string path_;
};

struct Child {
    pid_t pid = -1;
    int input = -1;  // the child's standard input

    void say(const char* line) { ASSERT_GT(::write(input, line, std::strlen(line)), 0); }
    ~Child()
    {
        if (input >= 0)
            ::close(input);  // end of input: the child quits
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// An environment value "self" stands for the child's own pid.
void start(Child& child, const std::vector<std::pair<const char*, std::string>>& env)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        for (const auto& [name, value] : env)
            ::setenv(name, value == "self" ? std::to_string(::getpid()).c_str() : value.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl(PELLINDROW_WATCHDOG_CHILD, PELLINDROW_WATCHDOG_CHILD, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    child.input = fds[1];
}

// The watchdog interval of the child: pings every 100 ms.
constexpr int kWatchdogMs = 200;

}  // namespace

TEST(ServiceNotifyTest, hungMainLoopStopsWatchdogPingsUntilItTurnsAgain)
{
    ::signal(SIGPIPE, SIG_IGN);
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    Child child;
    start(child, {{"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000)}});

    ASSERT_TRUE(socket.waitFor("READY=1", 30000)) << "the reader never said it was ready";
    // Pings keep coming while the loop turns: several in a row.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(socket.waitFor("WATCHDOG=1", 10000)) << "ping " << i;

    child.say("hang\n");
    // A ping already sent before the loop stopped may still be queued; after that,
    // nothing for several watchdog intervals (systemd would have restarted it).
    socket.waitFor("WATCHDOG=1", 2 * kWatchdogMs);
    socket.drain();
    EXPECT_EQ(socket.next(5 * kWatchdogMs), "") << "a hung main loop still pinged the watchdog";

    child.say("go on\n");
    EXPECT_TRUE(socket.waitFor("WATCHDOG=1", 10000)) << "pings did not come back when the loop turned again";
}

TEST(ServiceNotifyTest, withoutWatchdogOnlyReadinessIsSent)
{
    ::signal(SIGPIPE, SIG_IGN);
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    Child child;
    start(child, {{"NOTIFY_SOCKET", socket.path()}});
    const std::string ready = socket.messageWith("READY=1", 30000);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.find("WATCHDOG_USEC="), std::string::npos) << ready;
    // A watchdog time sent by a unit without a watchdog would switch one on.
    child.say("handover\n");
    EXPECT_EQ(socket.next(5 * kWatchdogMs), "") << "pinged or stretched a watchdog the service does not have";
}

// WATCHDOG_PID as systemd sets it for the reader it started (its own pid), as a reader
// started by the installer inherits it (the pid of the reader it replaced), or absent.
class ServiceNotifyWatchdogPid : public ::testing::TestWithParam<const char*> {};

TEST_P(ServiceNotifyWatchdogPid, readerClaimsTheServiceRestoresTheIntervalAndPings)
{
    ::signal(SIGPIPE, SIG_IGN);
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    Child child;
    std::vector<std::pair<const char*, std::string>> env{
        {"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000)}};
    if (*GetParam())
        env.emplace_back("WATCHDOG_PID", GetParam());
    start(child, env);

    const std::string ready = socket.messageWith("READY=1", 30000);
    ASSERT_FALSE(ready.empty()) << "the reader never said it was ready";
    EXPECT_NE(ready.find("MAINPID=" + std::to_string(child.pid) + "\n"), std::string::npos) << ready;
    // The old reader may have stretched the watchdog for the install: the unit's own
    // interval comes back with the new reader.
    EXPECT_NE(ready.find("WATCHDOG_USEC=" + std::to_string(kWatchdogMs * 1000) + "\n"), std::string::npos) << ready;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(socket.waitFor("WATCHDOG=1", 10000)) << "ping " << i;
}

INSTANTIATE_TEST_SUITE_P(ServiceNotifyTest, ServiceNotifyWatchdogPid,
                         ::testing::Values("self", "1", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string p = info.param;
                             return p == "self" ? std::string("ownPid") : p.empty() ? std::string("none")
                                                                                    : std::string("replacedReadersPid");
                         });

TEST(ServiceNotifyTest, handOverStretchesTheWatchdogOverTheInstall)
{
    ::signal(SIGPIPE, SIG_IGN);
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    Child child;
    start(child, {{"NOTIFY_SOCKET", socket.path()},
                  {"WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000)},
                  {"WATCHDOG_PID", "self"}});
    ASSERT_TRUE(socket.waitFor("READY=1", 30000));
    child.say("handover\n");
    const std::string stretched = socket.messageWith("WATCHDOG_USEC=", 10000);
    ASSERT_FALSE(stretched.empty()) << "the watchdog was not stretched for the install";
    const auto at = stretched.find("WATCHDOG_USEC=") + std::strlen("WATCHDOG_USEC=");
    // Long enough for the installer's wait and copy and the next reader's start-up.
    EXPECT_GE(std::stoull(stretched.substr(at)), 10ULL * 60 * 1000 * 1000) << stretched;
}
