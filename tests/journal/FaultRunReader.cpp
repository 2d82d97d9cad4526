// A reader process of the journal's fault run: the reader's own start-up (the
// configuration from the back office, the version, the main window's logic on a view
// without widgets), its own stop on SIGTERM (the window closes, the coin-up on the line
// is finished, those not begun stay owed), on a clock run faster than the wall clock.
// The driver swipes cards by writing "swipe CARD" lines to its standard input and reads
// where it is from a shared page (ReaderPage.h).

#include "FaultRunReader.h"

#include "ReaderPage.h"
#include "backoffice/BackOffice.h"
#include "base/Settings.h"
#include "base/StopSignal.h"
#include "base/SystemCommands.h"
#include "game_io/PulseEngine.h"
#include "screens/CoinUps.h"
#include "screens/MainScreen.h"
#include "simulators/game/SimGame.h"
#include "tests/support/FastClock.h"
#include "tests/support/KioskFaultParts.h"
#include "tests/support/NullScreenView.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace pellindrow::test {
namespace {

// The window as far as the card flow sees it: the card field and whether it takes a
// read. A restart asked for on the not-connected screen ends the process with
// kRestartExit; the driver starts it again, as the application would start over. A
// kiosk reader's call for staff is counted on the page.
class ReaderView final : public NullScreenView {
public:
    explicit ReaderView(ReaderPage* page) : page_(page) {}
    void showMessage(const QString& text) override
    {
        if (text == kResetKioskMessage)
            ReaderPage::add(page_->resetsAsked);
    }
    void restartReader() override
    {
        QTimer::singleShot(0, [] { QCoreApplication::exit(kRestartExit); });
    }

private:
    ReaderPage* page_;
};

// Where a kiosk reader is, as the page names it.
ReaderPhase kioskPhase(const Settings& app, MainScreen& screen)
{
    switch (kioskStep(app, screen)) {
    case KioskStep::OutOfOrder:
        return ReaderPhase::KioskOutOfOrder;
    case KioskStep::Held:
        return ReaderPhase::KioskHeld;
    case KioskStep::Transfer:
        return ReaderPhase::KioskTransfer;
    case KioskStep::Collect:
        return ReaderPhase::Collect;
    case KioskStep::Counting:
        return ReaderPhase::Counting;
    case KioskStep::Idle:
        break;
    }
    return ReaderPhase::Idle;
}

}  // namespace

QStringList ReaderArgs::toArguments() const
{
    return {QStringLiteral("--reader"), home, office, code, secret, pageFile, QString::number(scale),
            QString::number(seed), collect ? QStringLiteral("1") : QStringLiteral("0"),
            faults ? QStringLiteral("1") : QStringLiteral("0"), kioskDevice};
}

std::optional<ReaderArgs> ReaderArgs::fromArguments(const QStringList& args)
{
    if (args.size() != 11 || args[0] != QLatin1String("--reader"))
        return std::nullopt;
    ReaderArgs a;
    a.home = args[1];
    a.office = args[2];
    a.code = args[3];
    a.secret = args[4];
    a.pageFile = args[5];
    a.scale = args[6].toDouble();
    a.seed = args[7].toUInt();
    a.collect = args[8] == QLatin1String("1");
    a.faults = args[9] == QLatin1String("1");
    a.kioskDevice = args[10];
    return a;
}

int runReader(const ReaderArgs& a)
{
    // A reader whose driver has gone goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Kept to the process's end: the pulse thread may still call into it as it ends.
    static FastClock clock(a.scale);
    Clock::install(&clock);
    ReaderPage* page = ReaderPage::map(a.pageFile);
    if (!page)
        return 2;
    page->setPhase(ReaderPhase::Starting);

    SettingsFile config;
    config.home = a.home;
    config.backofficeAddress = a.office;
    config.probeUrl = QStringLiteral("http://") + a.office + QStringLiteral("/");
    config.deviceCode = a.code;
    config.deviceSecret = a.secret;
    config.gpioLibrary = sim::SimGame::path();
    config.kioskDevice = a.kioskDevice;
    config.debug = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG");
    // Waiting records go out again within a few of the run's milliseconds.
    config.outboxRetryFirstMs = 100;
    config.outboxRetryMaxMs = 2000;
    QDir(a.home).mkpath(QStringLiteral("Pellindrow"));
    Settings app(config);

    std::mt19937 rng(a.seed);
    std::mutex rngMutex;  // guards rng, storeSpell (the outbox's sender writes too)
    int storeSpell = 0;
    auto storeFault = [&] {
        if (!a.faults)
            return false;
        std::lock_guard lock(rngMutex);
        bool fail = storeSpell > 0;
        if (fail)
            --storeSpell;
        else if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.005) {
            storeSpell = static_cast<int>(rng() % 20);
            fail = true;
        }
        if (fail)
            ReaderPage::add(page->storeFaults);
        return fail;
    };
    // Records time out sooner than the reader's 30 s, so that an answer held past the
    // time-out costs the run seconds, not minutes; everything else is the reader's own.
    auto transport = [](const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                        const std::function<bool()>& beforeSend, const HttpHeaders& headers) {
        return httpGet(url, std::min(timeoutSeconds, kRecordTimeoutSeconds), cancel, beforeSend, headers);
    };
    SystemCommands commands(app);
    BackOffice backOffice(app, transport, storeFault);

    // The start-up: the configuration, again and again while the back office does not
    // give it (the not-connected window's 15 s), then the version.
    while (backOffice.GetConfiguration(a.code) != QLatin1String("1"))
        clock.sleepMs(15000);
    app.Debug = config.debug;
    app.SwipeToCollect = a.collect;
    backOffice.WriteVersion();

    ReaderView view(page);
    MainScreen screen(app, backOffice, commands, view);
    QObject::connect(&backOffice, &BackOffice::outOfService, &screen, [&screen] { screen.Show_OutOfOrder(); });

    // A stop as the application object makes it: the window goes first (a count ends
    // at its next notch), the coin-up on the line is finished, those not begun stay
    // owed for the next start.
    bool stopping = false;
    StopSignal stop;
    QObject::connect(&stop, &StopSignal::stopRequested, [&] {
        if (stopping)
            return;
        stopping = true;
        page->setPhase(ReaderPhase::Stopping);
        screen.Close();
        CoinUps::finishForStop(backOffice, 60000, 10000);
        QCoreApplication::quit();
    });

    // Card reads from the driver.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buf, n);
        qsizetype nl = 0;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (!line.startsWith("swipe ") || stopping)
                continue;
            // A read reaches the card flow only while its screen takes one.
            if (!view.inputEnabled) {
                ReaderPage::add(page->swipesLost);
                continue;
            }
            ReaderPage::add(page->swipes);
            view.card = QString::fromLatin1(line.mid(6));
            screen.EnterPressedButton_Action();
        }
    });

    bool opened = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (stopping)
            return;
        ReaderPhase phase = ReaderPhase::Idle;
        if (!opened)
            phase = ReaderPhase::Starting;
        else if (app.isKiosk())
            phase = kioskPhase(app, screen);
        else if (PulseEngine::instance().pending() > 0)
            phase = ReaderPhase::CoinTrain;
        else if (screen.UITask.isRunning())
            phase = ReaderPhase::Counting;
        else if (app.Showing_SwipeToCollect)
            phase = ReaderPhase::Collect;
        else if (app.PayingOutNow)
            phase = ReaderPhase::PayoutWaits;
        page->setPhase(phase);
        page->setTakesCards(view.inputEnabled);
    });
    watch.start(1);

    screen.Open();
    // The opening's ticket advance comes 3 s after it; the reader counts as up once it
    // is over.
    callLater(3001, [&opened] { opened = true; });
    const int code = QCoreApplication::exec();
    watch.stop();
    // Ended without a stop (a restart): the train on the line is finished and written
    // down all the same.
    if (!stopping)
        CoinUps::finishForStop(backOffice, 60000, 10000);
    return code;
}

}  // namespace pellindrow::test
