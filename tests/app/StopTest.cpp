// A stop asked of the reader (SIGTERM from systemd, Ctrl-C, Escape on the main window):
// the coin-up on the line is pulsed to its end, one not yet begun stays owed, and the next
// start gives it.

#include "game_io/PulseEngine.h"
#include "screens/MainWindow.h"
#include "simulators/game/SimGame.h"
#include "tests/support/ReaderFixture.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace pellindrow;
using pellindrow::test::ReaderFixture;

namespace {

QList<Movement> plays(App& app)
{
    return app.outbox().journalRead(
        [](sqlite3* db) { return journal::rows(db, QStringLiteral("kind=?"), {movement::Play}); });
}

struct StopFixture : ReaderFixture {
    StopFixture()
    {
        server.setReply("qel_getbalanceanddisableeticket.php",
                        "<balance>9.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
        server.setReply("qel_addtrans.php", "<status>1</status>");
        prepare();
    }
    ~StopFixture()
    {
        PulseEngine::instance().waitIdle(60000);
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The settings the configuration would give: four slow pulses a coin-up.
    void prepare()
    {
        app->file.gpioLibrary = sim::SimGame::path();
        app->CoinPulse = QStringLiteral("4");
        app->CoinSpeed = QStringLiteral("200");
    }
    void swipe(const QString& card)
    {
        MainWindow* w = app->mainWindow();
        w->BarcodeTextField->setText(card);
        w->EnterPressedButton->click();
    }
    sim::SimGame game;
};

}  // namespace

// The two ways a reader is asked to end: a service stop (SIGTERM reaches App::Stop) and
// a technician closing the main window from the keyboard with no other window open.
struct StopWay {
    const char* name;
    void (*ask)(StopFixture&);
};

const StopWay kStopWays[] = {
    {"ServiceStop", [](StopFixture& f) { f.app->Stop(); }},
    {"EscapeOnTheMainWindow",
     [](StopFixture& f) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(f.app->mainWindow()->BarcodeTextField, &escape);
         f.clock.advance(0);  // the check that no reader window is left
     }},
};

class StopWayTest : public ::testing::TestWithParam<StopWay> {};

TEST_P(StopWayTest, theCoinUpOnTheLineIsFinished_oneNotBegunIsOwedAndGivenAtTheNextStart)
{
    StopFixture f;
    f.app->ShowMainWindow();
    f.swipe(QStringLiteral("1234567"));
    f.swipe(QStringLiteral("1234567"));
    ASSERT_EQ(plays(*f.app).size(), 2);
    f.clock.advance(750);  // both coin-ups are handed to the pulse thread, one behind the other
    ASSERT_GT(PulseEngine::instance().pending(), 0);
    // The stop comes once the first train is on the line (the pulse thread may take a
    // moment to begin it on a loaded machine; one not begun would be owed, rightly).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.game.coinPulses() == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(f.game.coinPulses(), 0) << "the first coin-up never began";

    GetParam().ask(f);
    EXPECT_EQ(PulseEngine::instance().pending(), 0);
    EXPECT_EQ(f.game.coinPulses(), 4) << "the train on the line is given whole, the next not begun";
    QStringList steps;
    for (const Movement& m : plays(*f.app))
        steps << m.step;
    EXPECT_EQ(steps, QStringList({movement::CoinGiven, movement::CoinOwed}));
    EXPECT_EQ(f.app->mainWindow(), nullptr) << "no card is taken any more";

    // The next start.
    f.app.reset();
    f.app = std::make_unique<App>(test::testConfig(f.home, f.server));
    f.prepare();
    f.app->ShowMainWindow();
    f.clock.advance(750);
    ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    QCoreApplication::sendPostedEvents();
    f.clock.advance(0);
    EXPECT_EQ(f.game.coinPulses(), 8);
    steps.clear();
    for (const Movement& m : plays(*f.app))
        steps << m.step;
    EXPECT_EQ(steps, QStringList({movement::CoinGiven, movement::CoinGiven}));
}

INSTANTIATE_TEST_SUITE_P(Ways, StopWayTest, ::testing::ValuesIn(kStopWays),
                         [](const auto& info) { return std::string(info.param.name); });
