// The LED effect scripts as the reader installs them, run under Python with a
// recording stand-in for spidev: valid APA102 frames, the colours their names say,
// and a dark strip when they end.

#include "lighting/APA102.h"
#include "tests/lighting/StripRecorder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace pellindrow::test {
namespace {

enum class Kind {
    Flash,  // lit and dark frames in turn, one colour
    Solid,  // one colour, never dark while it runs
    Cycle,  // colours that move along the strip and change over time
    Off,    // darkens the strip and exits
};

struct ScriptCase {
    const char* file;
    Kind kind;
    // Holds for every lit LED.
    std::function<bool(const Led&)> colour;
    const char* colourName;
};

bool isGreen(const Led& l) { return l.green > 0 && l.red == 0 && l.blue == 0; }
bool isRed(const Led& l) { return l.red > 0 && l.green == 0 && l.blue == 0; }
bool isYellow(const Led& l) { return l.blue == 0 && l.red > 0 && l.green >= l.red * 6 / 10 && l.green <= l.red; }
bool isOrange(const Led& l) { return l.blue == 0 && l.green > 0 && l.green < l.red / 2; }
// A rainbow shows every hue; each LED is one hue at full colour.
bool isRainbowColour(const Led& l) { return std::max({l.red, l.green, l.blue}) > 0; }
// The colour scheme written at start-up: magenta, cyan and blue between them.
// Its blends never mix red with green.
bool isSchemeColour(const Led& l) { return l.blue > 240 && std::min(l.red, l.green) <= 5; }
bool anyColour(const Led&) { return true; }

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.file; }

std::string caseName(const ::testing::TestParamInfo<ScriptCase>& info)
{
    std::string name = info.param.file;
    name.erase(name.find('.'));
    return name;
}

class LedScripts : public ::testing::TestWithParam<ScriptCase> {
protected:
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir;
        ASSERT_TRUE(folder->isValid());
        APA102::Init(folder->path());
    }
    static void TearDownTestSuite()
    {
        APA102::ScriptBase.clear();
        delete folder;
        folder = nullptr;
    }

    QString scriptPath() const { return QDir(folder->path()).filePath(QString::fromLatin1(GetParam().file)); }

    static QTemporaryDir* folder;
    StripRecorder recorder;
};

QTemporaryDir* LedScripts::folder = nullptr;

TEST_P(LedScripts, showsItsColourInValidFramesAndEndsDark)
{
    const ScriptCase& c = GetParam();
    const QString path = scriptPath();
    const int numLeds = scriptLedCount(path);
    ASSERT_GT(numLeds, 0) << "no NUM_LEDS in " << c.file;

    QProcess script;
    script.setProcessEnvironment(recorder.environment());
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(python3(), {path});
    ASSERT_TRUE(script.waitForStarted());

    // Enough frames to see the effect: a flash must have gone dark and lit again.
    const auto seen = [&] {
        const std::vector<Frame> frames = recorder.frames(numLeds);
        switch (c.kind) {
        case Kind::Flash: {
            int changes = 0;
            for (size_t i = 1; i < frames.size(); ++i)
                changes += allDark(frames[i]) != allDark(frames[i - 1]);
            return changes >= 2;
        }
        case Kind::Solid:
            return frames.size() >= 1;
        case Kind::Cycle:
            return frames.size() >= 5;
        case Kind::Off:
            return false;
        }
        return false;
    };
    if (c.kind == Kind::Off) {
        ASSERT_TRUE(script.waitForFinished(20000)) << "off.py did not exit";
    } else {
        ASSERT_TRUE(waitFor(seen, &script)) << c.file << " showed too little: " << recorder.frames(numLeds).size()
                                            << " frames";
        ASSERT_EQ(script.state(), QProcess::Running) << c.file << " ended by itself";
    }
    const std::vector<Frame> shown = recorder.frames(numLeds);

    if (c.kind != Kind::Off) {
        script.terminate();
        ASSERT_TRUE(script.waitForFinished(20000));
    }
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script.exitCode(), 0);

    const QStringList lines = recorder.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.front().toStdString(), ("open 0 1 " + QFileInfo(path).absoluteFilePath()).toStdString())
        << "the strip's SPI bus and device as the script declares them";
    EXPECT_TRUE(lines.back().startsWith(QLatin1String("close "))) << lines.back().toStdString();
    const std::vector<Frame> all = recorder.frames(numLeds);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(allDark(all.back())) << c.file << " left the strip lit";

    for (size_t i = 0; i < shown.size(); ++i) {
        for (const Led& l : shown[i]) {
            if (!l.dark()) {
                ASSERT_TRUE(c.colour(l)) << c.file << " frame " << i << " shows (" << l.red << "," << l.green << ","
                                         << l.blue << "), not " << c.colourName;
            }
        }
    }

    switch (c.kind) {
    case Kind::Flash:
        for (const Frame& f : shown)
            EXPECT_TRUE(allDark(f) || uniform(f)) << "a flash lights the whole strip in one colour";
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const Frame& f) { return !allDark(f); }));
        break;
    case Kind::Solid:
        for (const Frame& f : shown) {
            EXPECT_FALSE(allDark(f)) << "a solid colour went dark while running";
            EXPECT_TRUE(uniform(f));
        }
        break;
    case Kind::Cycle: {
        EXPECT_FALSE(uniform(shown.front())) << "the colours do not vary along the strip";
        std::set<std::vector<int>> distinct;
        for (const Frame& f : shown) {
            std::vector<int> key;
            for (const Led& l : f)
                key.insert(key.end(), {l.red, l.green, l.blue});
            distinct.insert(key);
        }
        EXPECT_GE(distinct.size(), 3u) << "the pattern does not move";
        break;
    }
    case Kind::Off:
        for (const Frame& f : all)
            EXPECT_TRUE(allDark(f));
        break;
    }
    // Importing the strip module from the folder must not leave byte code there.
    QDir byteCode(QDir(folder->path()).filePath(QStringLiteral("__pycache__")));
    EXPECT_FALSE(byteCode.exists()) << c.file << " left byte code behind";
    byteCode.removeRecursively();  // so that the next script is judged on its own
}

// Ended while still starting up, before the strip is open (here: spidev is slow to
// import), an effect exits cleanly rather than being killed by the signal, and sends
// nothing. The end signals are set up by the strip module, so this also shows that
// each script imports it first.
TEST_P(LedScripts, endedWhileStartingUp_exitsCleanlyAndSendsNothing)
{
    QProcessEnvironment env = recorder.environment();
    env.insert(QStringLiteral("SPIDEV_HOLD_IMPORT"), QStringLiteral("1"));
    QProcess script;
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(python3(), {scriptPath()});
    ASSERT_TRUE(script.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return recorder.lines().contains(QStringLiteral("import")); }, &script))
        << GetParam().file << " never got as far as importing spidev";

    script.terminate();
    ASSERT_TRUE(script.waitForFinished(20000));
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit) << "killed by the end signal";
    EXPECT_EQ(script.exitCode(), 0);
    EXPECT_EQ(recorder.lines().join(QLatin1Char('|')).toStdString(), "import");
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, LedScripts,
    ::testing::Values(ScriptCase{"rainbow.py", Kind::Cycle, isRainbowColour, "a rainbow"},
                      ScriptCase{"green.py", Kind::Flash, isGreen, "green"},
                      ScriptCase{"yellow.py", Kind::Flash, isYellow, "yellow"},
                      ScriptCase{"orange.py", Kind::Solid, isOrange, "orange"},
                      ScriptCase{"orangesolid.py", Kind::Solid, isOrange, "orange"},
                      ScriptCase{"red.py", Kind::Flash, isRed, "red"},
                      ScriptCase{"redsolid.py", Kind::Solid, isRed, "red"},
                      ScriptCase{"swirl.py", Kind::Cycle, isSchemeColour, "the magenta-cyan scheme"},
                      ScriptCase{"off.py", Kind::Off, anyColour, "dark"}),
    caseName);

// The rainbow shows the whole colour wheel along the strip at once.
TEST(LedScriptsRainbow, oneFrameHoldsRedGreenAndBlue)
{
    QTemporaryDir folder;
    APA102::Init(folder.path());
    APA102::ScriptBase.clear();
    StripRecorder recorder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("rainbow.py"));
    const int numLeds = scriptLedCount(path);
    QProcess script;
    script.setProcessEnvironment(recorder.environment());
    script.start(python3(), {path});
    ASSERT_TRUE(waitFor([&] { return !recorder.frames(numLeds).empty(); }, &script));
    script.terminate();
    script.waitForFinished(20000);

    const Frame first = recorder.frames(numLeds).front();
    const auto has = [&](auto dominant) { return std::any_of(first.begin(), first.end(), dominant); };
    EXPECT_TRUE(has([](const Led& l) { return l.red > 200 && l.green < 60 && l.blue < 60; }));
    EXPECT_TRUE(has([](const Led& l) { return l.green > 200 && l.red < 60 && l.blue < 60; }));
    EXPECT_TRUE(has([](const Led& l) { return l.blue > 200 && l.red < 60 && l.green < 60; }));
}

// The swirl takes its colours from the scheme file: both colours and the blend.
TEST(LedScriptsSwirl, showsBothSchemeColours)
{
    QTemporaryDir folder;
    APA102::Init(folder.path());
    APA102::ScriptBase.clear();
    StripRecorder recorder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("swirl.py"));
    const int numLeds = scriptLedCount(path);
    QProcess script;
    script.setProcessEnvironment(recorder.environment());
    script.start(python3(), {path});
    ASSERT_TRUE(waitFor([&] { return !recorder.frames(numLeds).empty(); }, &script));
    script.terminate();
    script.waitForFinished(20000);

    const Frame first = recorder.frames(numLeds).front();
    const auto has = [&](Led want) {
        return std::any_of(first.begin(), first.end(), [&](const Led& l) {
            return std::abs(l.red - want.red) < 20 && std::abs(l.green - want.green) < 20
                && std::abs(l.blue - want.blue) < 20;
        });
    };
    EXPECT_TRUE(has(Led{0, 255, 0, 255})) << "no magenta";
    EXPECT_TRUE(has(Led{0, 0, 255, 255})) << "no cyan";
    EXPECT_TRUE(has(Led{0, 0, 0, 255})) << "no blue blend";
    EXPECT_FALSE(QDir(folder.path()).exists(QStringLiteral("__pycache__"))) << "the swirl left byte code behind";
}

}  // namespace
}  // namespace pellindrow::test
