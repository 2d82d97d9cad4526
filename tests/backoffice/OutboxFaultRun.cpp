// Fault run of the reader's outbox: plays and payouts made through the application
// object while a loopback back office goes down and comes back at random (seeded),
// with the occasional restart of the reader; then what the back office received is
// compared with what was made.
//
// Usage: pellindrow-outbox-faultrun [--records N] [--seed S]
// Exit status 0 when nothing was lost, doubled or delivered out of order.

#include "tests/support/CoreFixture.h"
#include "backoffice/Outbox.h"
#include "tests/backoffice/SwitchableBackOffice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <random>

using namespace pellindrow;

namespace {

// Lets the event loop (and so the outbox's reports) run for `ms`.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    int records = 1200;
    unsigned seed = 1;
    const QStringList args = qapp.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--records"))
            records = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toUInt();
    }

    QTemporaryDir home;
    test::SwitchableBackOffice backOffice;
    Config config;
    config.home = home.path();
    config.backofficeAddress = backOffice.address();
    config.debug = false;
    config.outboxMaxRecords = 1000000;
    config.outboxMaxETickets = 1000000000;
    config.outboxRetryFirstMs = 10;
    config.outboxRetryMaxMs = 100;

    auto makeApp = [&] {
        auto app = std::make_unique<test::CoreReader>(config);
        app->Device_Id = QStringLiteral("7");
        return app;
    };
    std::unique_ptr<test::CoreReader> app = makeApp();

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    QStringList made;  // request targets in the order the records were made
    int plays = 0, payouts = 0, outages = 0, restarts = 0, upFailures = 0;
    const QString base = QStringLiteral("/QEL/");
    QElapsedTimer elapsed;
    elapsed.start();

    for (int i = 0; i < records; ++i) {
        if (chance(rng) < 0.06) {
            if (backOffice.isUp()) {
                backOffice.down();
                ++outages;
            } else if (!backOffice.up()) {
                ++upFailures;
            }
        }
        if (chance(rng) < 0.01) {
            app.reset();
            app = makeApp();
            ++restarts;
        }
        const QString card = QStringLiteral("F%1").arg(i, 6, 10, QLatin1Char('0'));
        if (rng() % 2 == 0) {
            const QString quantity = QString::number(i % 4 + 1);
            app->AddTrans(card, QStringLiteral("1.00"), quantity);
            made << base + QStringLiteral("qel_addtrans.php?bcode=") + card +
                        QStringLiteral("&device_id=7&points=1.00&quantity=") + quantity;
            ++plays;
        } else {
            const QString etickets = QString::number(i % 50 + 1);
            app->AddETicket(card, etickets);
            made << base + QStringLiteral("qel_eticketwin.php?bcode=") + card + QStringLiteral("&device_id=7&etickets=") +
                        etickets;
            ++payouts;
        }
        if (chance(rng) < 0.1)
            app->GetBalance(card);  // any answer cuts the sender's pause short
        if (chance(rng) < 0.05)
            pump(static_cast<int>(rng() % 20));  // the game idles; the sender works meanwhile
        QCoreApplication::processEvents();
    }

    const int waitingAtEnd = app->outbox().status().waiting;
    while (!backOffice.up())
        pump(10);
    QElapsedTimer drain;
    drain.start();
    while (app->outbox().status().waiting > 0 && drain.elapsed() < 120000)
        pump(5);
    const qint64 drainMs = drain.elapsed();

    // What arrived, record by record.
    const QString prefix = QStringLiteral("http://") + backOffice.address();
    QSet<QString> unconfirmed;
    for (const Outbox::Record& r : app->outbox().unconfirmedRecords())
        unconfirmed.insert(r.url.mid(prefix.size()));
    const int stillWaiting = app->outbox().status().waiting;
    app.reset();
    backOffice.down();

    QHash<QString, int> seq;
    for (int i = 0; i < made.size(); ++i)
        seq.insert(made[i], i);
    QHash<QString, int> received;
    int outOfOrder = 0, stray = 0, highest = -1;
    for (const QString& target : backOffice.requests()) {
        if (target.contains(QLatin1String("qel_getbalance.php")))
            continue;
        const auto it = seq.constFind(target);
        if (it == seq.constEnd()) {
            ++stray;
            continue;
        }
        if (++received[target] == 1) {
            if (it.value() < highest)
                ++outOfOrder;
            highest = std::max(highest, it.value());
        }
    }
    int delivered = 0, duplicates = 0, lost = 0, unconfirmedArrived = 0;
    for (const QString& target : made) {
        const int n = received.value(target);
        if (n > 0)
            ++delivered;
        duplicates += std::max(0, n - 1);
        if (n == 0 && !unconfirmed.contains(target))
            ++lost;
        if (n > 0 && unconfirmed.contains(target))
            ++unconfirmedArrived;
    }

    std::printf("outbox fault run (seed %u)\n", seed);
    std::printf("  records made         %d (plays %d, payouts %d)\n", static_cast<int>(made.size()), plays, payouts);
    std::printf("  back office outages  %d (port not retaken %d times)\n", outages, upFailures);
    std::printf("  reader restarts      %d\n", restarts);
    std::printf("  waiting at the end   %d, after the drain %d (drained in %.1f s)\n", waitingAtEnd, stillWaiting,
                static_cast<double>(drainMs) / 1000.0);
    std::printf("  delivered            %d\n", delivered);
    std::printf("  duplicates           %d\n", duplicates);
    std::printf("  lost                 %d\n", lost);
    std::printf("  unconfirmed          %d (of which arrived %d)\n", static_cast<int>(unconfirmed.size()),
                unconfirmedArrived);
    std::printf("  out of order         %d\n", outOfOrder);
    std::printf("  unknown requests     %d\n", stray);
    std::printf("  wall time            %.1f s\n", static_cast<double>(elapsed.elapsed()) / 1000.0);
    return duplicates == 0 && lost == 0 && outOfOrder == 0 && stray == 0 && stillWaiting == 0 ? 0 : 1;
}
