// The LED module against a temporary script folder: installing the scripts and the
// colour scheme, one effect process at a time, and the start-up clean-up through
// stand-in system commands. The home folder's name holds a space and a quote, so
// every command line and path here must survive them.

#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "base/Clock.h"
#include "lighting/APA102.h"
#include "tests/lighting/StripRecorder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <csignal>
#include <sys/stat.h>

namespace pellindrow::test {
namespace {

// A file that cannot be opened reads as empty, the same as an empty one. calls() uses this to
// report no commands before the log exists; a test that compares two files has to check first that
// one of them is not empty.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE returns from this helper only, which is why it is void: the calling test records the
// failure but goes on. The text replaces whatever the file held.
void writeFile(const QString& path, const QByteArray& text, QFile::Permissions mode = {})
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
    f.close();
    // An empty mode keeps the permissions the file was created with, or already had.
    if (mode)
        f.setPermissions(mode);
}

// The file is opened for appending and closed again on return, so a line is in the log before the
// next command adds its own. That keeps sleeps and commands in the order they happened.
void appendLine(const QString& path, const QString& line)
{
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(line.toUtf8() + '\n');
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// has not been waited for still exists, so true also means it was reaped. Any error other than
// ESRCH counts as still there, and a pid of 0 or below gives false because kill() would take it
// for a process group.
bool processGone(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Stand-ins for sudo, pkill, rm and reboot, first on the PATH. Each logs its name and
// arguments (each in brackets, so argument boundaries show) to one file. sudo then
// runs the rest; pkill only lists, with the real pgrep, the processes it would end.
class CommandStandIns {
public:
    CommandStandIns()
    {
        const QString quotedLog = QStringLiteral("'") + log() + QStringLiteral("'");
        // Shell text shared by the four scripts: it writes the script's own name, then each
        // argument in brackets, as one appended line. The quoted "$@" keeps an argument with
        // spaces whole, so `rm "a b"` is logged as `rm [a b]` and not as `rm [a] [b]`.
        const QString record =
            QStringLiteral("{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                           "echo; } >> ")
            + quotedLog + QLatin1Char('\n');
        const QFile::Permissions exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        writeFile(path("sudo"), ("#!/bin/sh\n" + record + "exec \"$@\"\n").toUtf8(), exe);
        // pgrep gets the same arguments, so it selects what pkill would have ended, and each pid
        // is logged as "match <pid>". The processes stay alive, and the exit status is 0 even when
        // nothing matched.
        writeFile(path("pkill"),
                  ("#!/bin/sh\n" + record + "pgrep \"$@\" | sed 's/^/match /' >> " + quotedLog + "\nexit 0\n").toUtf8(),
                  exe);
        writeFile(path("rm"), ("#!/bin/sh\n" + record).toUtf8(), exe);
        writeFile(path("reboot"), ("#!/bin/sh\n" + record).toUtf8(), exe);
        oldPath_ = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir_.path()) + ':' + oldPath_);
    }
    // The destructor's body runs before dir_ is destroyed, so the PATH is restored before the
    // folder it names is deleted.
    ~CommandStandIns() { qputenv("PATH", oldPath_); }

    QString log() const { return dir_.filePath(QStringLiteral("calls.log")); }
    QStringList calls() const
    {
        return QString::fromUtf8(readAll(log())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir_;
    QByteArray oldPath_;
};

// A clock whose sleeps are written into the stand-ins' log, so their order against
// the commands shows.
class RecordingClock final : public Clock {
public:
    explicit RecordingClock(QString log) : log_(std::move(log)) {}
    qint64 nowMs() const override { return now_; }
    // Returns at once: the sleep moves only this clock's own time, which a test can read back
    // through nowMs().
    void sleepMs(int ms) override
    {
        appendLine(log_, QStringLiteral("sleep %1").arg(ms));
        now_ += ms;
    }
    void yieldThread() override {}
    // Time jumps by the whole wait and the condition is asked once. Neither the lock nor the
    // condition variable is used, so no other thread gets a turn to make the condition true.
    bool waitFor(std::unique_lock<std::mutex>&, std::condition_variable&, int ms,
                 const std::function<bool()>& wake) override
    {
        now_ += ms;
        return wake();
    }
    // Hands out ids from 1 upwards but drops the callback, so an alarm set on this clock does not
    // fire.
    int addAlarm(qint64, std::function<void()>) override { return ++alarms_; }
    void cancelAlarm(int) override {}

private:
    QString log_;
    qint64 now_ = 0;
    int alarms_ = 0;
};

class Lighting : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        home = root.filePath(QStringLiteral("it's a home"));
        ASSERT_TRUE(QDir().mkpath(home));
        SettingsFile config;
        config.home = home;
        // Only the path is worked out here. The folder is not created, so a test can run Init
        // without it; the others create it themselves or call installScripts().
        scriptDir = config.ledScriptDir();
        Clock::install(&clock);
        settings = std::make_unique<Settings>(config);
        app = std::make_unique<SystemCommands>(*settings);
        oldPythonPath_ = qgetenv("PYTHONPATH");
        // Effect processes inherit both variables: the first lets their Python import the
        // recorder's module, the second names the log it writes. They must be set before an effect
        // starts.
        qputenv("PYTHONPATH", QFile::encodeName(recorder.moduleDir()));
        qputenv("SPIDEV_LOG", QFile::encodeName(recorder.logPath()));
    }
    // The order matters. The running effect is ended while the recording clock is still installed,
    // app goes before the settings it was built on, and the clock is uninstalled before the member
    // it points to is destroyed.
    void TearDown() override
    {
        APA102::ShutDown();
        APA102::ScriptBase.clear();
        app.reset();
        settings.reset();
        Clock::install(nullptr);
        qputenv("PYTHONPATH", oldPythonPath_);
        qunsetenv("SPIDEV_LOG");
    }

    // The folder is made first because Init writes nothing when it is missing.
    void installScripts()
    {
        ASSERT_TRUE(QDir().mkpath(scriptDir));
        APA102::Init(scriptDir);
    }
    QString script(const QString& file) const { return QDir(scriptDir).filePath(file); }
    // Reads the count from the installed rainbow.py, so the scripts must be installed before this
    // is called.
    int ledCount() const { return scriptLedCount(script(QStringLiteral("rainbow.py"))); }
    // The spidev stand-in was opened by `file`: its script is running.
    bool opened(const QString& file) const
    {
        // Compares whole log lines including the script's full path, so orange.py and
        // orangesolid.py cannot be mistaken for each other.
        return recorder.lines().contains(QStringLiteral("open 0 1 ") + script(file));
    }
    // Call it right after starting an effect: sh must already hold the process, which is also
    // handed to waitFor. A failure ends only this helper, not the test.
    void waitUntilOpened(const QString& file)
    {
        ASSERT_NE(APA102::sh, nullptr);
        ASSERT_TRUE(waitFor([&] { return opened(file); }, APA102::sh)) << file.toStdString() << " did not start";
    }

    QTemporaryDir root;
    QString home;
    QString scriptDir;
    StripRecorder recorder;
    CommandStandIns commands;
    // Declared after commands because it takes the log's path from it; members are built in the
    // order of declaration.
    RecordingClock clock{commands.log()};
    std::unique_ptr<Settings> settings;
    std::unique_ptr<SystemCommands> app;  // the commands App runs

private:
    QByteArray oldPythonPath_;
};

// Read, write and execute for the owner, read and execute for everyone else. Compare it with a
// mode masked by 07777, which strips the file type bits that stat returns as well.
constexpr mode_t kScriptMode = 0755;

// Gives 0 when the file cannot be examined, so a missing script fails the mode check and the
// regular-file check alike.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

// ---- Installing the scripts ----

TEST_F(Lighting, init_writesEveryScriptFreshAndExecutable)
{
    ASSERT_TRUE(QDir().mkpath(scriptDir));
    // Left from an earlier version: replaced, not kept.
    writeFile(script("rainbow.py"), "old rainbow", QFile::ReadOwner | QFile::WriteOwner);
    // Both leftovers are written without the execute bit, so the mode check below fails if an old
    // file is merely overwritten and keeps its permissions.
    writeFile(script("krocolorschemes.py"), "old scheme", QFile::ReadOwner | QFile::WriteOwner);

    APA102::Init(scriptDir);

    EXPECT_EQ(APA102::ScriptBase.toStdString(), scriptDir.toStdString());
    // The variable must name the source tree. Without it the path would begin at /resources/led,
    // and the check for an empty shipped script is what would report it.
    const QDir sources(qEnvironmentVariable("PELLINDROW_SOURCE_DIR") + QStringLiteral("/resources/led"));
    // The effects import the strip module from their own folder, so it is installed
    // with them.
    const QString stripModule = QStringLiteral("pellindrow_strip.py");
    const QStringList expected = {"rainbow.py", "swirl.py",   "red.py",   "redsolid.py",
                                  "orangesolid.py", "orange.py", "yellow.py", "green.py",
                                  "off.py",         stripModule};
    // The order counts too: another test skips rainbow.py by dropping the first entry of this
    // list.
    EXPECT_EQ(APA102::ScriptFiles().join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
    for (const QString& file : expected) {
        SCOPED_TRACE(file.toStdString());
        // orange.py has no source of its own; it is installed as a second copy of orangesolid.py.
        const QString source = file == QLatin1String("orange.py") ? QStringLiteral("orangesolid.py") : file;
        const QByteArray shipped = readAll(sources.filePath(source));
        ASSERT_FALSE(shipped.isEmpty()) << "no shipped script " << source.toStdString();
        EXPECT_TRUE(readAll(script(file)) == shipped) << "differs from the shipped script";
        EXPECT_TRUE(S_ISREG(modeOf(script(file))));
        EXPECT_EQ(modeOf(script(file)) & 07777, kScriptMode);
        // The strip module is imported, not started, so it needs no interpreter line, although it
        // is installed with the same mode.
        if (file != stripModule) {
            EXPECT_TRUE(readAll(script(file)).startsWith("#!/usr/bin/env python3\n"));
        }
    }
    EXPECT_TRUE(readAll(script("orange.py")) == readAll(script("orangesolid.py")));
    EXPECT_EQ(modeOf(script("krocolorschemes.py")) & 07777, kScriptMode);

    // Lists the whole folder, so a stray file or subfolder fails the test as well as a missing
    // script.
    QStringList present = QDir(scriptDir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    present.sort();
    QStringList want = expected + QStringList{"krocolorschemes.py"};
    want.sort();
    EXPECT_EQ(present.join(QLatin1Char(' ')).toStdString(), want.join(QLatin1Char(' ')).toStdString());
}

TEST_F(Lighting, init_fillsTheColourSchemeWithMagentaCyanAndTheirAverage)
{
    installScripts();
    const QString scheme = QString::fromUtf8(readAll(script("krocolorschemes.py")));
    EXPECT_FALSE(scheme.contains(QLatin1String("#KRO"))) << scheme.toStdString();
    // The digits run red, blue, green. Magenta (FF, 00, FF) becomes 0xFFFF00, cyan (00, FF, FF)
    // becomes 0x00FFFF, and their average, blue (00, 00, FF), becomes 0x00FF00.
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_FIRST = 0xFFFF00\n"))) << scheme.toStdString();
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_SECOND = 0x00FFFF\n"))) << scheme.toStdString();
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_BLEND = 0x00FF00\n"))) << scheme.toStdString();

    // And it is Python that the swirl can import.
    QProcess python;
    python.setWorkingDirectory(scriptDir);
    // -B keeps Python from writing a bytecode cache into the script folder.
    python.start(python3(), {QStringLiteral("-B"), QStringLiteral("-c"),
                             QStringLiteral("import krocolorschemes as k; "
                                            "print('%06X %06X %06X' % (k.SWIRL_BLEND, k.SWIRL_FIRST, k.SWIRL_SECOND))")});
    ASSERT_TRUE(python.waitForFinished(20000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), "00FF00 FFFF00 00FFFF");
}

TEST_F(Lighting, swirlSetup_writesTheSchemeOfTheColoursGiven)
{
    installScripts();
    APA102::SwirlSetup(QColor(Qt::red), QColor(Qt::blue));
    const QString scheme = QString::fromUtf8(readAll(script("krocolorschemes.py")));
    // Red and blue average to green (hue 0 and 240 give 120).
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_BLEND = 0x0000FF\n"))) << scheme.toStdString();
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_FIRST = 0xFF0000\n"))) << scheme.toStdString();
    EXPECT_TRUE(scheme.contains(QLatin1String("SWIRL_SECOND = 0x00FF00\n"))) << scheme.toStdString();
    EXPECT_EQ(modeOf(script("krocolorschemes.py")) & 07777, kScriptMode);
}

TEST_F(Lighting, init_withoutTheFolder_writesNothingAndEffectsFailQuietly)
{
    APA102::Init(scriptDir);
    EXPECT_EQ(APA102::ScriptBase.toStdString(), scriptDir.toStdString());
    EXPECT_FALSE(QFileInfo::exists(scriptDir));
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Development")));

    APA102::RainbowCycle();
    ASSERT_NE(APA102::sh, nullptr);
    // waitForFinished gives true only for a process that did start, so the missing script shows up
    // as a non-zero exit code and not as a failed start.
    EXPECT_TRUE(APA102::sh->waitForFinished(20000));
    EXPECT_NE(APA102::sh->exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(scriptDir));
}

TEST_F(Lighting, init_scriptThatCannotBeDeleted_staysAndTheOthersAreWritten)
{
    // A folder that is not empty stands where the script belongs, so deleting it as a file fails
    // whatever rights the test runs with.
    ASSERT_TRUE(QDir().mkpath(script("rainbow.py") + QStringLiteral("/in-use")));
    APA102::Init(scriptDir);
    EXPECT_TRUE(QFileInfo(script("rainbow.py")).isDir());
    for (const QString& file : APA102::ScriptFiles().mid(1))
        EXPECT_EQ(modeOf(script(file)) & 07777, kScriptMode) << file.toStdString();
}

// ---- Colours ----

struct ColourCase {
    const char* name;
    QColor color;
    const char* text;
};

// googletest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class LightingColourText : public ::testing::TestWithParam<ColourCase> {};

// "mixed" tells the three channels apart: red 12, green 34, blue 56 must come out as 0x125634.
// "smallDigits" checks the padding, as 1, 2, 3 must give 0x010302 and not 0x132.
TEST_P(LightingColourText, isRedBlueGreenInHex)
{
    EXPECT_EQ(APA102::RGBcolortoRBGhex(GetParam().color).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Colours, LightingColourText,
                         ::testing::Values(ColourCase{"mixed", QColor(0x12, 0x34, 0x56), "0x125634"},
                                           ColourCase{"magenta", QColor(0xFF, 0, 0xFF), "0xFFFF00"},
                                           ColourCase{"cyan", QColor(0, 0xFF, 0xFF), "0x00FFFF"},
                                           ColourCase{"blue", QColor(0, 0, 0xFF), "0x00FF00"},
                                           ColourCase{"black", QColor(0, 0, 0), "0x000000"},
                                           ColourCase{"smallDigits", QColor(1, 2, 3), "0x010302"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AverageCase {
    const char* name;
    QColor a;
    QColor b;
    QColor average;
};

void PrintTo(const AverageCase& c, std::ostream* os) { *os << c.name; }

class LightingColourAverage : public ::testing::TestWithParam<AverageCase> {};

TEST_P(LightingColourAverage, meansHueSaturationAndValue)
{
    const QColor got = APA102::ColorAvg(GetParam().a, GetParam().b);
    const QColor& want = GetParam().average;
    // One step of tolerance absorbs rounding. White and red have saturations 0 and 255, whose mean
    // of 127.5 can leave green and blue at 0x7F or 0x80.
    EXPECT_NEAR(got.red(), want.red(), 1);
    EXPECT_NEAR(got.green(), want.green(), 1);
    EXPECT_NEAR(got.blue(), want.blue(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Colours, LightingColourAverage,
    ::testing::Values(
        // Hues are not averaged round the circle: 300 and 180 give 240.
        AverageCase{"magentaCyanIsBlue", QColor(0xFF, 0, 0xFF), QColor(0, 0xFF, 0xFF), QColor(0, 0, 0xFF)},
        AverageCase{"redBlueIsGreen", QColor(0xFF, 0, 0), QColor(0, 0, 0xFF), QColor(0, 0xFF, 0)},
        AverageCase{"sameColour", QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56)},
        // Grey has no hue; it counts as hue 0.
        AverageCase{"whiteRedIsPink", QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0, 0), QColor(0xFF, 0x80, 0x80)},
        AverageCase{"blackWhiteIsGrey", QColor(0, 0, 0), QColor(0xFF, 0xFF, 0xFF), QColor(0x80, 0x80, 0x80)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Effects ----

TEST_F(Lighting, effects_eachRunsItsOwnScriptOneAtATime)
{
    installScripts();
    // The rainbow stands at both ends of the list, so an effect is also started a second time
    // after others have run.
    const std::vector<std::pair<std::function<void()>, QString>> effects = {
        {APA102::RainbowCycle, "rainbow.py"}, {APA102::GreenFlash, "green.py"},
        {APA102::YellowFlash, "yellow.py"},   {APA102::OrangeFlash, "orange.py"},
        {APA102::OrangeSolid, "orangesolid.py"}, {APA102::RedFlash, "red.py"},
        {APA102::RedSolid, "redsolid.py"},    {APA102::StopReset, "off.py"},
        {APA102::RainbowCycle, "rainbow.py"}};
    qint64 previousPid = 0;
    QString previous;
    for (const auto& [start, file] : effects) {
        SCOPED_TRACE(file.toStdString());
        // Without this the last entry would pass at once on the line the first rainbow run left in
        // the log.
        recorder.clear();
        start();
        ASSERT_NE(APA102::sh, nullptr);
        // Taken now because the next start replaces sh, and the pid is then the only way to ask
        // about this process.
        const qint64 pid = APA102::sh->processId();
        waitUntilOpened(file);
        if (previousPid) {
            EXPECT_TRUE(processGone(previousPid)) << previous.toStdString() << " still running";
        }
        previousPid = pid;
        previous = file;
    }
}

TEST_F(Lighting, newEffect_endsThePreviousWhichDarkensTheStripFirst)
{
    installScripts();
    APA102::RainbowCycle();
    waitUntilOpened("rainbow.py");
    const qint64 rainbowPid = APA102::sh->processId();
    ASSERT_TRUE(waitFor([&] { return recorder.frames(ledCount()).size() >= 2; }, APA102::sh));

    APA102::YellowFlash();
    // Checked straight after the call with no waiting, so YellowFlash itself must have waited for
    // the rainbow to end.
    EXPECT_TRUE(processGone(rainbowPid));
    waitUntilOpened("yellow.py");

    const QStringList lines = recorder.lines();
    const int yellowOpen = lines.indexOf(QStringLiteral("open 0 1 ") + script("yellow.py"));
    const int rainbowClose = lines.indexOf(QStringLiteral("close ") + script("rainbow.py"));
    // indexOf gives -1 when the rainbow was killed before it could close the strip. Requiring at
    // least 1 also guarantees that there is a line before the close to read.
    ASSERT_GE(rainbowClose, 1) << "the rainbow did not end cleanly";
    EXPECT_LT(rainbowClose, yellowOpen) << "two effects drove the strip at once";
    const QString lastRainbowFrame = lines[rainbowClose - 1];
    ASSERT_TRUE(lastRainbowFrame.startsWith(QLatin1String("xfer ")));
    Frame frame;
    QString why;
    // mid(5) drops the "xfer " prefix; the rest is the frame's bytes in hex.
    ASSERT_TRUE(decodeFrame(QByteArray::fromHex(lastRainbowFrame.mid(5).toLatin1()),
                            scriptLedCount(script("rainbow.py")), &frame, &why))
        << why.toStdString();
    EXPECT_TRUE(allDark(frame));
}

TEST_F(Lighting, shutDown_withNothingRunning_doesNothing)
{
    installScripts();
    ASSERT_EQ(APA102::sh, nullptr);
    APA102::ShutDown();
    EXPECT_EQ(APA102::sh, nullptr);
    EXPECT_TRUE(recorder.lines().isEmpty());
}

TEST_F(Lighting, stopReset_keepsItsEndedProcessUntilTheNextEffect)
{
    installScripts();
    APA102::StopReset();
    ASSERT_NE(APA102::sh, nullptr);
    // off.py ends by itself, yet sh keeps the finished process, so a non-null sh does not mean
    // that an effect is running.
    ASSERT_TRUE(APA102::sh->waitForFinished(20000));
    EXPECT_EQ(APA102::sh->exitCode(), 0);
    EXPECT_TRUE(opened("off.py"));
    EXPECT_NE(APA102::sh, nullptr) << "off.py stays the owned process";

    APA102::ShutDown();
    EXPECT_EQ(APA102::sh, nullptr);
}

TEST_F(Lighting, shutDown_endsTheEffectAndLeavesTheStripDark)
{
    installScripts();
    APA102::RedSolid();
    waitUntilOpened("redsolid.py");
    const qint64 pid = APA102::sh->processId();
    // Waits for a first frame; an effect ended before it drew anything would have no lit frame to
    // compare with the dark one at the end.
    ASSERT_TRUE(waitFor([&] { return !recorder.frames(ledCount()).empty(); }, APA102::sh));

    APA102::ShutDown();
    EXPECT_EQ(APA102::sh, nullptr);
    EXPECT_TRUE(processGone(pid));
    const std::vector<Frame> frames = recorder.frames(scriptLedCount(script("redsolid.py")));
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(allDark(frames.front()));
    EXPECT_TRUE(allDark(frames.back()));
}

// An effect that does not end on the polite signal must not stay beside the next.
TEST_F(Lighting, shutDown_killsAnEffectThatIgnoresTheEndSignal)
{
    installScripts();
    const QString marker = root.filePath(QStringLiteral("stubborn-started"));
    // An ignored signal stays ignored across exec, so the sleep does not react to TERM either, and
    // it keeps the shell's pid. The marker is touched after the trap is set, so once it exists the
    // process is known to ignore the signal.
    writeFile(script("rainbow.py"),
              ("#!/bin/sh\ntrap '' TERM\ntouch '" + marker + "'\nexec sleep 600\n").toUtf8(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    APA102::RainbowCycle();
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(marker); }, APA102::sh));
    const qint64 pid = APA102::sh->processId();

    APA102::ShutDown();
    EXPECT_EQ(APA102::sh, nullptr);
    EXPECT_TRUE(processGone(pid));
}

// ---- Start-up clean-up ----

TEST_F(Lighting, killPythonAPA102Scripts_endsOnlyTheInstalledEffects)
{
    installScripts();
    APA102::RainbowCycle();
    waitUntilOpened("rainbow.py");
    const qint64 rainbowPid = APA102::sh->processId();

    // Command lines that hold the bare words but are not the reader's effects.
    QProcess bystander;
    // Reads its input until that is closed, so it is still alive, with the script names among its
    // arguments, when the clean-up looks for processes.
    bystander.start(python3(), {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdin.read()"),
                                QStringLiteral("rainbow"), QStringLiteral("yellow"), QStringLiteral("rainbow.py"),
                                QStringLiteral("yellow.py")});
    ASSERT_TRUE(bystander.waitForStarted());

    app->KillPythonAPA102Scripts();
    bystander.closeWriteChannel();
    bystander.waitForFinished(20000);

    // The folder's path holds no regular-expression character other than '.', so the
    // pattern is the path with each '.' escaped.
    ASSERT_FALSE(scriptDir.contains(QRegularExpression(QStringLiteral("[\\\\^$|?*+()\\[\\]{}]"))));
    const auto pattern = [&](const char* file) { return script(file).replace(QLatin1Char('.'), QStringLiteral("\\.")); };
    // One match line, for the rainbow's pid, shows that the bystander was not selected; the yellow
    // pattern finds no process and adds none.
    const QStringList expected = {
        "sudo [pkill] [-f] [" + pattern("rainbow.py") + "]",
        "pkill [-f] [" + pattern("rainbow.py") + "]",
        QStringLiteral("match %1").arg(rainbowPid),
        "sudo [pkill] [-f] [" + pattern("yellow.py") + "]",
        "pkill [-f] [" + pattern("yellow.py") + "]",
    };
    EXPECT_EQ(commands.calls().join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(Lighting, sudoRemove_deletesTheAutostartEntryThenRebootsASecondLater)
{
    const QString entry = home + QStringLiteral("/.config/autostart/lights.desktop");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry).path()));
    writeFile(entry, "[Desktop Entry]\n");

    app->SudoRemove();

    // The entry's path holds a space and a quote but sits in a single pair of brackets, so it
    // reached rm as one argument. The sleep falls between the removal and the reboot because the
    // clock writes to the same log.
    const QStringList expected = {"sudo [rm] [" + entry + "]", "rm [" + entry + "]", "sleep 1000",
                                  "sudo [reboot]", "reboot"};
    EXPECT_EQ(commands.calls().join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(Lighting, sudoRemove_withoutTheAutostartEntry_doesNothing)
{
    // The folder exists and only the entry is missing, so it is the file itself that decides
    // whether anything runs, the reboot included.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/.config/autostart")));
    app->SudoRemove();
    EXPECT_TRUE(commands.calls().isEmpty());
    EXPECT_EQ(clock.nowMs(), 0);
}

}  // namespace
}  // namespace pellindrow::test
