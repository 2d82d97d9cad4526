// Start-up with and without network, the waiting windows and the bounded network
// reset, driven on a manual clock with stand-in system commands.

#include "screens/WaitingWindows.h"
#include "screens/MainWindow.h"
#include "tests/support/ReaderFixture.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace pellindrow;
using pellindrow::test::FixtureServer;
using pellindrow::test::ReaderFixture;

namespace {

// A reply the app accepts; its device_id 42 comes back in the version request checked below.
const char* kConfigReply =
    "<status>1</status><device_id>42</device_id><location_id>7</location_id><price1_1>2.00</price1_1>"
    "<gameclassification>1</gameclassification><ticketspeed>1</ticketspeed>";

// Compares whole lines, so "sudo dhcpcd" does not also count "sudo dhcpcd -k".
int count(const QStringList& lines, const QString& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

QString readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// A reader whose network probe fails while its configuration reply is ready on the server. A
// start-up that stops short is thus down to the probe alone, and networkBack() is enough to let
// the next retry through.
struct StartupFixture : ReaderFixture {
    StartupFixture()
    {
        server.setReply("qel_getconfiguration.php", kConfigReply);
        // A probe address where nothing listens: the internet is down.
        deadProbe.stop();
        goodProbe = app->file.probeUrl;
        app->file.probeUrl = QStringLiteral("http://") + deadProbe.address() + "/";
    }
    void networkBack() { app->file.probeUrl = goodProbe; }

    FixtureServer deadProbe;
    QString goodProbe;
};

}  // namespace

TEST(StartupTest, networkUpLoadsConfigurationAndOpensTheMainWindowAfterFourSeconds)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getconfiguration.php", kConfigReply);
    const qint64 before = f.clock.nowMs();
    // The test does not advance the clock itself, so the 4 s must pass within Startup(): 240 ticks
    // of 1/60 s.
    app.Startup();
    EXPECT_GE(f.clock.nowMs() - before, 4000) << "App.Main waits 240 ticks";
    EXPECT_TRUE(app.BeenThruStartup);
    EXPECT_EQ(app.Device_Id, "42");
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_EQ(app.pleaseWaitWindow(), nullptr);
    EXPECT_EQ(app.notConnectedWindow(), nullptr);
    const QStringList requests = f.server.requests();
    // Stops the test before the indexing below could run past the end. The order matters: the
    // version request carries the device id that the configuration reply supplied.
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(requests[0], "/QEL/qel_getconfiguration.php?code=TESTDEVICE01");
    EXPECT_EQ(requests[1], "/QEL/qel_writeversion.php?device_id=42&version_num=2.1");
    // The attract page was rebuilt with the price just loaded.
    EXPECT_TRUE(QFile::exists(app.file.attractPageFile()));
}

TEST(StartupTest, mainReplacesAnOpenMainWindowWithAFreshOne)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getconfiguration.php", kConfigReply);
    app.Startup();
    // A QPointer turns null when its window is deleted, so the comparison below cannot be fooled
    // by a new window at the old address.
    QPointer<MainWindow> first = app.mainWindow();
    app.Main();
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_NE(app.mainWindow(), first.data());
    EXPECT_TRUE(app.mainWindow()->isVisible());
}

// Counted from the failed start, the retries at 15, 30, 45 and 60 s find the network down and the
// one at 75 s succeeds. The first three failed retries reset the network, the fourth does not.
TEST(StartupTest, networkDownShowsNotConnectedAndRetriesEveryFifteenSeconds)
{
    StartupFixture f;
    App& app = *f.app;
    app.Startup();
    EXPECT_FALSE(app.BeenThruStartup);
    ASSERT_NE(app.notConnectedWindow(), nullptr);
    EXPECT_TRUE(app.notConnectedWindow()->isVisible());
    ASSERT_NE(app.pleaseWaitWindow(), nullptr);
    // The please-wait window still exists here; it is hidden, not closed.
    EXPECT_FALSE(app.pleaseWaitWindow()->isVisible());
    EXPECT_EQ(app.mainWindow(), nullptr);
    EXPECT_TRUE(f.server.requests().isEmpty()) << "no configuration request without network";

    f.clock.advance(14999);
    EXPECT_EQ(app.ResetNetworkCount, 0);
    f.clock.advance(1);
    EXPECT_EQ(app.ResetNetworkCount, 1) << "first retry 15 s after the window was shown";
    EXPECT_EQ(count(f.commands.calls(), "sudo dhcpcd -k"), 1);
    EXPECT_EQ(count(f.commands.calls(), "sudo dhcpcd"), 0);
    f.clock.advance(10000);
    EXPECT_EQ(count(f.commands.calls(), "sudo dhcpcd"), 1) << "network client restarted 10 s after the reset";

    // Three more failed retries: the fourth failure resets nothing.
    f.clock.advance(5000);
    // This step reaches 45 s and the third failed retry; the next reaches 60 s and the fourth,
    // which leaves the count at 3.
    f.clock.advance(15000);
    f.clock.advance(15000);
    EXPECT_EQ(app.ResetNetworkCount, 3);
    EXPECT_EQ(count(f.commands.calls(), "sudo dhcpcd -k"), 3);
    EXPECT_TRUE(app.notConnectedWindow()->isVisible());

    // Three reports in the file, each of the seven lines in order.
    const QString report = readFile(app.file.netstatFile());
    EXPECT_EQ(report.count("------------Begin---------------"), 3);
    EXPECT_EQ(report.count("------------End---------------"), 3);
    const QStringList lines = report.split('\n', Qt::SkipEmptyParts);
    // Empty parts were skipped, so blank lines in the report do not shift the indexes, and this
    // size check protects them. Only the first of the three reports is read line by line.
    ASSERT_GE(lines.size(), 7);
    EXPECT_EQ(lines[0], "------------Begin---------------");
    EXPECT_TRUE(lines[1].endsWith('.')) << "the date ends with a full stop";
    EXPECT_EQ(lines[2], "------------------------------");
    EXPECT_TRUE(lines[3].contains("stand-in")) << "interface listing";
    EXPECT_TRUE(lines[4].startsWith("PING 8.8.8.8"));
    EXPECT_TRUE(lines[5].startsWith("PING www.google.com"));
    EXPECT_EQ(lines[6], "------------End---------------");
    // Four retries have failed but only three pinged: the pings go with a network reset.
    EXPECT_EQ(count(f.commands.calls(), "ping -c 3 8.8.8.8"), 3);

    // The network returns: the next retry starts up completely.
    f.networkBack();
    f.clock.advance(15000);
    EXPECT_TRUE(app.BeenThruStartup);
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_EQ(app.notConnectedWindow(), nullptr);
    EXPECT_EQ(app.ResetNetworkCount, 3) << "the reset counter never goes down";
}

// Here the server can be reached but answers with status 0. That must lead to the same window and
// the same 15 s retry as a lost connection.
TEST(StartupTest, configurationNotAcceptedKeepsRetryingWithoutTheMainWindow)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getconfiguration.php", "<status>0</status>");
    app.Startup();
    EXPECT_FALSE(app.BeenThruStartup);
    EXPECT_EQ(app.mainWindow(), nullptr);
    ASSERT_NE(app.notConnectedWindow(), nullptr);
    EXPECT_TRUE(app.notConnectedWindow()->isVisible());

    f.server.setReply("qel_getconfiguration.php", kConfigReply);
    f.clock.advance(15000);
    EXPECT_TRUE(app.BeenThruStartup);
    ASSERT_NE(app.mainWindow(), nullptr);
}

// Separates the two things a start needs: the probe has its own server that answers, while the
// back office is stopped.
TEST(StartupTest, backOfficeDownWithTheInternetUpRetriesEveryFifteenSeconds)
{
    ReaderFixture f;
    App& app = *f.app;
    FixtureServer internet;  // the probe's public site answers
    app.file.probeUrl = QStringLiteral("http://") + internet.address() + "/";
    // Read before the stop, because the replacement server must listen on the same port the app
    // keeps calling.
    const int port = f.server.port();
    f.server.stop();

    app.Startup();
    EXPECT_FALSE(app.BeenThruStartup);
    EXPECT_EQ(app.mainWindow(), nullptr);
    ASSERT_NE(app.notConnectedWindow(), nullptr);
    EXPECT_TRUE(app.notConnectedWindow()->isVisible());

    // Still down at the first retry: the window stays.
    f.clock.advance(15000);
    EXPECT_FALSE(app.BeenThruStartup);
    EXPECT_TRUE(app.notConnectedWindow()->isVisible());

    // The back office comes back on its address: the next retry starts up.
    FixtureServer backOffice(port);
    // On another port the app would go on calling an address where the new server does not listen,
    // and the checks below would fail for the wrong reason.
    ASSERT_EQ(backOffice.port(), port);
    backOffice.setReply("qel_getconfiguration.php", kConfigReply);
    f.clock.advance(15000);
    EXPECT_TRUE(app.BeenThruStartup);
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_EQ(app.notConnectedWindow(), nullptr);
}

TEST(StartupTest, runBeginningWithTheUpdateFlagClearsItAndCarriesOn)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getconfiguration.php", kConfigReply);
    app.IsBeingUpdated = true;  // cleared at the start of the run
    app.Startup();
    // Both checks are needed: the flag is cleared, and start-up still runs to its end.
    EXPECT_FALSE(app.IsBeingUpdated);
    EXPECT_TRUE(app.BeenThruStartup);
}

TEST(StartupTest, waitingWindowsUseTheTurnedPicturesWhenRotated)
{
    ReaderFixture f;
    App& app = *f.app;
    // Rotate is set before the windows are shown and changed only after both are closed, so each
    // picture checked belongs to one setting.
    app.Rotate = 180;
    app.ShowPleaseWaitWindow();
    app.ShowNotConnectedWindow();
    EXPECT_EQ(app.pleaseWaitWindow()->pictureName(), ":/pictures/Please_Wait_180.png");
    EXPECT_EQ(app.notConnectedWindow()->pictureName(), ":/pictures/Not_connected_180.png");
    app.CloseNotConnectedWindow();
    app.ClosePleaseWaitWindow();
    app.Rotate = 0;
    app.ShowPleaseWaitWindow();
    EXPECT_EQ(app.pleaseWaitWindow()->pictureName(), ":/pictures/Please_Wait.png");
    EXPECT_EQ(app.pleaseWaitWindow()->size(), QSize(320, 240));
}
