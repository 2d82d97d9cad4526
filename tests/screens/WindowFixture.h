#pragma once
// A reader with its real main window against a loopback back office, the simulated
// game as its GPIO library and a manual clock. Cards are read the way the card reader
// does it: characters typed into the card field, then Return.

#include "game_io/PulseEngine.h"
#include "screens/MainWindow.h"
#include "tests/screens/ScreenFixture.h"
#include "simulators/game/SimGame.h"
#include "tests/screens/ScriptedBackOffice.h"
#include "tests/support/ReaderFixture.h"

#include <QApplication>
#include <QTest>

namespace pellindrow::test {

using sim::SimGame;

struct WindowFixture : ReaderFixture {
    WindowFixture()
    {
        app->WebAddress = office.address();
        app->file.gpioLibrary = SimGame::path();
        // Notches are real pulses; the fastest speed keeps ticket advances short.
        app->TicketSpeed = QStringLiteral("50");
        office.setReply(QStringLiteral("qel_getconfiguration.php"), kConfigReply);
    }
    ~WindowFixture()
    {
        // Pulses still running belong to this test's game.
        PulseEngine::instance().waitIdle(60000);
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    MainWindow* open()
    {
        window = app->ShowMainWindow();
        office.clearRequests();
        return window;
    }

    void swipe(const QString& card)
    {
        QTest::keyClicks(window->BarcodeTextField, card);
        QTest::keyClick(window->BarcodeTextField, Qt::Key_Return);
    }

    // The diagnostic log of the main window App knows.
    DiagnosticLog& log() { return app->mainWindow()->log(); }

    // Moves time on by `ms` and waits until every coin-up that fell due has been pulsed.
    int coinPulsesAfter(int ms)
    {
        clock.advance(ms);
        PulseEngine::instance().waitIdle(60000);
        return game.coinPulses();
    }

    // The request a card operation sends.
    static QString target(const QString& scriptAndQuery) { return backOfficeTarget(scriptAndQuery); }
    QStringList coreFlagsSet() const { return test::coreFlagsSet(*app); }
    QString screen() const { return screenShowing(*app); }

    ScriptedBackOffice office;
    SimGame game;
    MainWindow* window = nullptr;
};

}  // namespace pellindrow::test


// A QtTest main with what Qt WebEngine needs before the application object exists.
#define PELLINDROW_QTEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv)                                       \
    {                                                                     \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);       \
        QApplication application(argc, argv);                             \
        QApplication::setQuitOnLastWindowClosed(false);                   \
        TestClass test;                                                   \
        return QTest::qExec(&test, argc, argv);                           \
    }
