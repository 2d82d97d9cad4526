// The pulse thread runs SCHED_FIFO where the service's limit allows it (the unit
// sets LimitRTPRIO= for the reader's unprivileged user; root may anyway) and stays a
// normal thread where it does not. Each case runs in a child process that takes the
// limit and drops root, as the service does, then asks the engine's own thread what
// it got.

#include "game_io/PulseEngine.h"

#include <gtest/gtest.h>

#include <future>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellindrow;

namespace {

struct RealTimeCase {
    const char* name;
    bool setLimit;       // false: the process's limits and privileges as they are
    rlim_t limit;        // RLIMIT_RTPRIO of the service
    bool dropRoot;       // run as an unprivileged user, like the service
    int policy;          // what the pulse thread must run with
    bool reported;       // PulseEngine::realTimePriority()
};

const RealTimeCase kCases[] = {
    // The service: unprivileged, LimitRTPRIO=50 (needs a hard limit of 50 or the
    // right to raise it to take here).
    {"serviceLimitAllowsIt_runsFifo", true, 50, true, SCHED_FIFO, true},
    // Root (CAP_SYS_NICE) may whatever the limit.
    {"rootMayAnyway_runsFifo", false, 0, false, SCHED_FIFO, true},
    {"noLimit_staysNormal", true, 0, true, SCHED_OTHER, false},
};

constexpr int kSetUpFailed = 2;
constexpr int kLimitNotGranted = 3;

class RealTimeTest : public ::testing::TestWithParam<RealTimeCase> {};

// Exit codes of the child: 0 as expected, 10 + policy seen otherwise, or one of the
// set-up codes above.
int childRun(const RealTimeCase& c)
{
    if (c.setLimit) {
        const rlimit limit{c.limit, c.limit};
        if (setrlimit(RLIMIT_RTPRIO, &limit) != 0)
            return kLimitNotGranted;
    }
    // An unprivileged user, like the service's: root would get SCHED_FIFO whatever the limit.
    if (c.dropRoot && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return kSetUpFailed;
    PulseTrain nothing;  // no pulses: only the engine's thread is wanted
    nothing.purpose = "real-time test";
    std::promise<std::pair<int, int>> seen;
    PulseEngine::instance().submit(nothing, [&seen](const PulseResult&) {
        // On the engine's thread.
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        seen.set_value({policy, param.sched_priority});
    });
    const auto [policy, priority] = seen.get_future().get();
    if (policy != c.policy || PulseEngine::instance().realTimePriority() != c.reported)
        return 10 + policy;
    if (policy == SCHED_FIFO && priority <= 0)
        return 9;
    return 0;
}

}  // namespace

TEST_P(RealTimeTest, pulseThreadPolicyFollowsTheServiceLimit)
{
    const RealTimeCase& c = GetParam();
    if (!c.setLimit && getuid() != 0)
        GTEST_SKIP() << "needs root";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(childRun(c));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kLimitNotGranted)
        GTEST_SKIP() << "this machine does not let a process raise RLIMIT_RTPRIO to " << c.limit;
    ASSERT_NE(WEXITSTATUS(status), kSetUpFailed) << "could not drop root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the pulse thread ran with policy " << WEXITSTATUS(status) - 10
                                      << " (SCHED_OTHER 0, SCHED_FIFO 1), expected " << c.policy;
}

INSTANTIATE_TEST_SUITE_P(Limits, RealTimeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
