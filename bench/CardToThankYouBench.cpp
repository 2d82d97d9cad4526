// The reader's own time from the Return that ends a card read to the ThankYou screen
// painted, against a loopback back office that answers at once. The play makes three
// requests (balance, charge, new balance); their round trips are timed on their own
// and taken off, which leaves the reader's own share.
//
//   bench_card_to_thankyou [plays (default 200)]

#include "bench/Figures.h"
#include "app/App.h"
#include "simulators/game/SimGame.h"
#include "screens/MainWindow.h"
#include "tests/support/FixtureServer.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace pellindrow;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

using bench::Figures;
using bench::figures;

void sendKey(QWidget* to, int key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int plays = argc > 1 ? std::atoi(argv[1]) : 200;

    test::FixtureServer office;
    office.setReply("qel_getbalanceanddisableeticket.php",
                    "<balance>25.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    office.setReply("qel_getbalance.php", "<balance>24.00</balance>");

    QTemporaryDir home;
    SettingsFile config;
    config.home = home.path();
    config.backofficeAddress = office.address();
    config.gpioLibrary = sim::SimGame::path();
    // The technician's log is off on a reader in service (its copy to standard error
    // would time the terminal).
    config.debug = false;
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    App app(config);
    app.CoinPulse = QStringLiteral("0");  // the coin-up is deferred and not part of this path
    MainWindow* w = app.ShowMainWindow();

    bool painted = false;
    QObject::connect(w->MainCanvas, &ScreenCanvas::painted, [&] {
        if (app.Showing_ThankYou)
            painted = true;
    });

    // Each play is paired with the same three requests made alone, right before it,
    // so both see the same machine; the difference is the reader's own time.
    std::vector<double> totalMs, requestMs, ownMs;
    for (int i = 0; i < plays + 10; ++i) {
        w->Show_Main();
        QCoreApplication::processEvents();

        const auto r0 = Steady::now();
        app.GetBalanceAndDisableETicket(QStringLiteral("1234567"));
        app.AddTrans(QStringLiteral("1234567"), QStringLiteral("1.00"), QStringLiteral("1"));
        app.GetBalance(QStringLiteral("1234567"));
        const double requests = ms(Steady::now() - r0);

        for (QChar c : QStringLiteral("1234567"))
            sendKey(w->BarcodeTextField, Qt::Key_0 + (c.unicode() - '0'), QString(c));
        painted = false;
        const auto t0 = Steady::now();
        sendKey(w->BarcodeTextField, Qt::Key_Return, QStringLiteral("\r"));
        while (!painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const double total = ms(Steady::now() - t0);
        if (i < 10)
            continue;  // warm-up
        totalMs.push_back(total);
        requestMs.push_back(requests);
        ownMs.push_back(total - requests);
    }

    const Figures total = figures(totalMs);
    const Figures requests = figures(requestMs);
    const Figures own = figures(ownMs);
    std::printf("Return -> ThankYou painted, %d plays, loopback back office answering at once\n", plays);
    std::printf("  total                     p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", total.p50, total.p99,
                total.max);
    std::printf("  three request round trips p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", requests.p50, requests.p99,
                requests.max);
    std::printf("  reader's own (each play minus its paired requests)\n"
                "                            p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
                own.p50, own.p99, own.max);
    app.CloseMainWindow();
    return 0;
}
