// Diagnostic lines reach the journal with their priority: when standard error is the
// stream JOURNAL_STREAM names, every line starts with "<N>"; anywhere else lines stay
// as a person reads them, stamped and without a prefix.

#include "base/SystemJournal.h"
#include "base/Log.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellindrow;

namespace {

// A pipe standing in for the journal's stream on standard error while `write` runs;
// returns what was written.
std::string capture(bool namedAsJournal, const std::function<void()>& write)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    struct stat st {};
    fstat(fds[1], &st);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (namedAsJournal ? 0 : 1));
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    write();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    unsetenv("JOURNAL_STREAM");
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

struct Line {
    const char* name;
    std::function<void()> write;
    const char* journal;  // exactly what the journal's stream receives
};

class JournalTest : public ::testing::TestWithParam<Line> {};

const Line kLines[] = {
    {"runningLogIsInfo", [] { DebugMsg(QStringLiteral("Main Status Check")); }, "<6>pellindrow: Main Status Check\n"},
    {"faultLineIsErr", [] { DebugMsg(QStringLiteral("GPIO failure"), LogPriority::Error); },
     "<3>pellindrow: GPIO failure\n"},
    {"settingsWarningIsWarning", [] { writeDiagnostic(LogPriority::Warning, QStringLiteral("setting home: bad")); },
     "<4>pellindrow: setting home: bad\n"},
    {"qtWarningIsWarning", [] { qWarning("LED script missing"); }, "<4>pellindrow: LED script missing\n"},
    {"qtCriticalIsErr", [] { qCritical("no display"); }, "<3>pellindrow: no display\n"},
    // A line break would start a journal entry of default priority: each line carries its own.
    {"everyLineOfAMessageCarriesIt", [] { writeDiagnostic(LogPriority::Error, QStringLiteral("first\nsecond")); },
     "<3>pellindrow: first\n<3>pellindrow: second\n"},
    {"carriageReturnOfTheLogBecomesASpace", [] { DebugMsg(QStringLiteral("a\rb"), LogPriority::Warning); },
     "<4>pellindrow: a b\n"},
};

}  // namespace

TEST_P(JournalTest, underTheJournalLineCarriesItsPriority)
{
    installJournalMessageHandler();
    EXPECT_EQ(capture(true, GetParam().write), GetParam().journal);
    qInstallMessageHandler(nullptr);
}

TEST_P(JournalTest, elsewhereLineIsStampedWithoutPrefix)
{
    installJournalMessageHandler();
    const std::string out = capture(false, GetParam().write);
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(out.find('<'), std::string::npos) << out;
    EXPECT_NE(out.find(" pellindrow: "), std::string::npos) << out;
    EXPECT_EQ(out.compare(0, 2, "20"), 0) << "no time stamp: " << out;  // yyyy-...
}

INSTANTIATE_TEST_SUITE_P(Lines, JournalTest, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });
