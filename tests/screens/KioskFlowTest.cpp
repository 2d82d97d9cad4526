// A kiosk reader (game class "5") end to end without the window: the points a player
// wins on the simulated machine are counted, wait for a collecting swipe, and are
// moved to that card once, through the kiosk link, the card flow, the payout and the
// journal (a row and its record before the machine is cleared).

#include "tests/screens/ScreenFixture.h"

#include "backoffice/Journal.h"
#include "kiosk/KioskSession.h"
#include "simulators/kiosk/MachineLine.h"
#include "tests/support/ServingThread.h"

#include <httplib.h>

#include <QFile>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <thread>

using namespace pellindrow;
using pellindrow::sim::KioskBehaviour;
using pellindrow::sim::KioskMachine;
using pellindrow::sim::MachineLine;
using pellindrow::test::ScreenFixture;
using pellindrow::test::TestScreen;

namespace {

const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");
const QString kConfirmed = QStringLiteral("qel_eticketwin_confirmed.php");
const QString kCard = QStringLiteral("7654321");
const QString kJustClearedKey = QStringLiteral("kiosk_just_cleared");

// The back office as a kiosk's points records meet it: a record's points are credited
// to its card the moment it arrives (committed at once); its answer can come late,
// say no, or be "503, nothing recorded" while its storage is down. One that applies
// record ids once says so on every answer and answers an id it has seen with its
// first answer, crediting nothing more.
class KioskOffice {
public:
    KioskOffice()
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~KioskOffice() { serving_->stop(); }

    QString address() const { return serving_->address(); }

    std::atomic<bool> appliesIdsOnce{true};
    std::atomic<int> firstAnswerDelayMs{0};  // for every new record
    std::atomic<bool> refuses{false};        // <status>0</status>: nothing credited
    std::atomic<bool> storageDown{false};    // 503: nothing credited

    long credited(const QString& card) const
    {
        std::lock_guard lock(mutex_);
        const auto it = credited_.find(card.toStdString());
        return it == credited_.end() ? 0 : it->second;
    }
    // Kiosk records received, and how many record ids they carried.
    int records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    int distinctIds() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(attempts_.size());
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res)
    {
        if (appliesIdsOnce)
            res.set_header("Pellindrow-Idempotent", "1");
        const std::string script = req.path.substr(req.path.rfind('/') + 1);
        if (script == kBalanceDisable.toStdString()) {
            res.set_content("<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>",
                            "text/html");
            return;
        }
        if (script != kConfirmed.toStdString()) {
            res.set_content("", "text/html");
            return;
        }
        const std::string id = req.get_header_value("Pellindrow-Record-Id");
        std::string answer;
        int delayMs = 0;
        {
            std::lock_guard lock(mutex_);
            ++records_;
            ++attempts_[id];
            if (storageDown) {
                res.status = 503;
                return;
            }
            const auto seen = answers_.find(id);
            if (appliesIdsOnce && seen != answers_.end()) {
                answer = seen->second;
            } else {
                answer = refuses ? "<status>0</status>" : "<status>1</status>";
                if (!refuses)
                    credited_[req.get_param_value("bcode")] += std::atol(req.get_param_value("etickets").c_str());
                answers_[id] = answer;
                delayMs = firstAnswerDelayMs;
            }
        }
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        res.set_content(answer, "text/html");
    }

    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards credited_, answers_, attempts_, records_
    std::map<std::string, long> credited_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, int> attempts_;
    int records_ = 0;
};

}  // namespace

class KioskFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<KioskMachine> machine;
    std::unique_ptr<KioskOffice> office;

    // Lets the link's thread, the counting task and the main thread finish what is due.
    void settle()
    {
        for (int i = 0; i < 200; ++i) {
            if (KioskSession* k = f->window ? f->window->kiosk() : nullptr)
                k->waitIdle();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const qint64 due = f->clock.nextDue();
            if (due < 0 || due > f->clock.nowMs())
                return;
            f->clock.advance(0);
        }
    }
    // Moves time on in 50 ms steps, settling after each.
    void run(qint64 ms)
    {
        runUntil([] { return false; }, ms);
    }
    // The same until `done` holds; false when `ms` passed first. The counting task and
    // the kiosk link run on their own threads, so how far time gets before a step is
    // done varies from run to run.
    bool runUntil(const std::function<bool()>& done, qint64 ms)
    {
        settle();
        const qint64 until = f->clock.nowMs() + ms;
        while (!done()) {
            if (f->clock.nowMs() >= until)
                return false;
            f->clock.advance(50);
            settle();
            // The simulated machine answers from a thread of its own in real time; on a
            // loaded machine the reader's time must not run far ahead of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The same while a request is on the wire: the outbox's sender and the back office
    // take real time (a time-out is curl's own), so each step of the reader's time
    // also lets a moment of real time pass. False when `realMs` passed first.
    bool waitUntil(const std::function<bool()>& done, int realMs = 20000)
    {
        settle();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            f->clock.advance(50);
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int confirmedRecords(const QString& card, const QString& points) const
    {
        return f->office.requests().count(ScreenFixture::target(
            QStringLiteral("qel_eticketwin_confirmed.php?bcode=%1&device_id=11&etickets=%2").arg(card, points)));
    }

    // The window's opening, with the machine behind the kiosk's serial device.
    TestScreen* open()
    {
        return f->open([this](const QString&) { return std::make_unique<MachineLine>(*machine); });
    }
    // Points won on the machine are counted, and the winner swipes on the collect
    // screen.
    bool winAndCollect(int points)
    {
        machine->win(points);
        if (!runUntil([&] { return f->screen() == QLatin1String("SwipeToCollect"); }, 60000))
            return false;
        f->swipe(kCard);
        return f->screen() == QLatin1String("PleaseWait");
    }
    QList<Movement> kioskRows() const
    {
        return f->backOffice->outbox().journalRead(
            [](sqlite3* db) { return journal::rows(db, QStringLiteral("kind=?"), {movement::Kiosk}); });
    }
    QString journalGuard() const
    {
        return f->backOffice->outbox().journalRead([](sqlite3* db) { return journal::text(db, kJustClearedKey); });
    }
    QString legacyGuardFile() const { return f->app->file.pellindrowDir() + QStringLiteral("/kiosk-cleared-points"); }
    // The reader is stopped and started again on the same home folder: the window and
    // the back-office client (with its outbox and journal) go, and come back.
    void restartReader()
    {
        f->closeScreen();
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app);
    }
    // The journal as a cut at the wrong moment leaves it: the machine disabled with its
    // points, their row made with its record, and the record's answer in (or not).
    qint64 rowLeftByACut(int points, const std::function<bool(const Movement&)>& answered)
    {
        machine->win(points);
        const qint64 row =
            f->backOffice->RecordKioskPoints(kCard, QString::number(points), QStringLiteral("11")).movement;
        if (row == 0 || !waitUntil([&] { return answered(f->backOffice->outbox().movement(row)); }))
            return 0;
        restartReader();
        return row;
    }

private slots:
    void init()
    {
        machine = std::make_unique<KioskMachine>();
        office = std::make_unique<KioskOffice>();
        f = std::make_unique<ScreenFixture>();
        f->app->GameClass = QStringLiteral("5");
        f->app->SwipeToCollect = true;
        f->app->EachTicketWorth = 1;
        f->app->Device_Id = QStringLiteral("11");
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kConfirmed, QStringLiteral("<status>1</status>"));
    }
    void cleanup()
    {
        f.reset();
        office.reset();
        machine.reset();
    }

    void pointsWon_waitForACollectSwipe_thenReachThatCardOnce()
    {
        TestScreen* w = open();
        QVERIFY(w->kiosk() != nullptr);
        run(4000);  // enabled, and the points poll is on
        QVERIFY(machine->counters().enables > 0);

        machine->win(12);
        // Polled, counted while growing, then the payout asks for a card.
        QVERIFY(runUntil([&] { return f->screen() == QLatin1String("SwipeToCollect"); }, 60000));
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("12"));
        QCOMPARE(confirmedRecords(kCard, QStringLiteral("12")), 0);

        f->swipe(kCard);
        QCOMPARE(f->screen(), QStringLiteral("PleaseWait"));
        // The settle, then status, disable, status and the record; its answer, then
        // transfer and clear.
        QVERIFY(waitUntil([&] {
            const QList<Movement> rows = kioskRows();
            return machine->counters().clearsDone == 1 && !f->app->PayingOutNow.get() && rows.size() == 1 &&
                   rows[0].step == movement::Cleared;
        }));
        QCOMPARE(confirmedRecords(kCard, QStringLiteral("12")), 1);
        QCOMPARE(machine->points(), 0);
        QCOMPARE(machine->counters().clearsDone, 1);
        QCOMPARE(f->app->PayingOutNow.get(), false);
        const QList<Movement> rows = kioskRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].step, movement::Cleared);
        QCOMPARE(rows[0].answer, movement::Confirmed);

        // The machine shows no points any more: nothing is offered or recorded again.
        run(20000);
        QCOMPARE(f->office.requests().filter(kConfirmed).size(), 1);
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
    }

    // Points a player wins in the settle before the transfer reach the machine before
    // its Disable. They used to be cleared without credit (15 cleared, 12 recorded):
    // the amount was the one counted before the settle.
    void pointsWonDuringTheSettle_areCreditedWithTheRest()
    {
        f->app->WebAddress = office->address();
        open();
        run(4000);
        machine->winJustBefore('D', 3);
        QVERIFY(winAndCollect(12));
        QVERIFY(waitUntil([&] { return machine->counters().clearsDone == 1; }));
        QCOMPARE(office->credited(kCard), 15L);
        QCOMPARE(machine->counters().pointsCleared, 15L);
        QCOMPARE(machine->points(), 0);
    }

    // The back office commits the points at once and answers 4 s later, after the
    // reader's 3 s: the answer is unknown. Where the back office applies ids once the
    // record goes again under its id and gets the first answer; elsewhere it waits for
    // a technician. Either way the card is credited once, the machine is never enabled
    // with points the back office may have, and nothing is offered again. (Before, the
    // reader took "no answer" for "not recorded": 15 credited, then 15 again.)
    void lateAnswer_creditsOnce_andNothingIsOfferedAgain_data()
    {
        QTest::addColumn<bool>("appliesIdsOnce");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("clears");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("step");
        QTest::newRow("applies ids once: sent again, cleared") << true << 2 << 1 << movement::Confirmed
                                                                << movement::Cleared;
        QTest::newRow("does not: unconfirmed, held for a technician") << false << 1 << 0 << movement::Unknown
                                                                      << movement::Read;
    }
    void lateAnswer_creditsOnce_andNothingIsOfferedAgain()
    {
        QFETCH(bool, appliesIdsOnce);
        QFETCH(int, attempts);
        QFETCH(int, clears);
        QFETCH(QString, answer);
        QFETCH(QString, step);
        office->appliesIdsOnce = appliesIdsOnce;
        office->firstAnswerDelayMs = 4000;
        f->app->WebAddress = office->address();
        open();
        run(4000);
        QVERIFY(winAndCollect(15));
        QVERIFY(waitUntil([&] {
            const QList<Movement> rows = kioskRows();
            return rows.size() == 1 && rows[0].answer == answer && rows[0].step == step &&
                   machine->counters().clearsDone == clears && !f->app->PayingOutNow.get();
        }));
        QCOMPARE(office->records(), attempts);
        QCOMPARE(office->distinctIds(), 1);
        QCOMPARE(office->credited(kCard), 15L);
        QCOMPARE(machine->points(), 15 - 15 * clears);

        // A minute later: the same one record, the same credit; the points (gone, or held
        // on a disabled machine) are never offered again.
        run(60000);
        QCOMPARE(office->records(), attempts);
        QCOMPARE(office->credited(kCard), 15L);
        QCOMPARE(machine->counters().clearsDone, clears);
        QCOMPARE(machine->enabled(), clears == 1);
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
        QCOMPARE(f->screen(), QStringLiteral("Main"));
    }

    // A restart finds a kiosk row that a cut left behind (the machine disabled since,
    // holding the points).
    void restartFindsARow_clearsConfirmed_enablesRefused_holdsUnknown_data()
    {
        QTest::addColumn<bool>("refuses");
        QTest::addColumn<bool>("appliesIdsOnce");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("pointsLeft");
        QTest::addColumn<bool>("enabled");
        // Recorded and confirmed, not cleared: cleared without recording again.
        QTest::newRow("confirmed") << false << true << movement::Confirmed << movement::Cleared << 0 << true;
        // Refused: enabled again with its points, which are offered again.
        QTest::newRow("refused") << true << true << movement::Refused << movement::Left << 12 << true;
        // Outcome unknown at a back office that does not apply ids once: the machine
        // stays disabled with the points until a technician has settled the record.
        QTest::newRow("unknown") << false << false << movement::Unknown << movement::Read << 12 << false;
    }
    void restartFindsARow_clearsConfirmed_enablesRefused_holdsUnknown()
    {
        QFETCH(bool, refuses);
        QFETCH(bool, appliesIdsOnce);
        QFETCH(QString, answer);
        QFETCH(QString, step);
        QFETCH(int, pointsLeft);
        QFETCH(bool, enabled);
        office->refuses = refuses;
        office->appliesIdsOnce = appliesIdsOnce;
        office->firstAnswerDelayMs = answer == movement::Unknown ? 4000 : 0;
        f->app->WebAddress = office->address();
        const QString expected = answer;
        const qint64 row = rowLeftByACut(12, [expected](const Movement& m) { return m.answer == expected; });
        QVERIFY(row != 0);
        const int recordsBefore = office->records();

        open();
        run(30000);
        QVERIFY(waitUntil([&] { return f->backOffice->outbox().movement(row).step == step; }));
        run(10000);
        QCOMPARE(machine->points(), pointsLeft);
        QCOMPARE(machine->enabled(), enabled);
        QCOMPARE(office->records(), recordsBefore);
        QCOMPARE(office->credited(kCard), refuses ? 0L : 12L);
        QCOMPARE(kioskRows().size(), 1);
        if (step == movement::Left) {
            // The points are the machine's again: counted, they wait for a swipe.
            QVERIFY(runUntil([&] { return f->screen() == QLatin1String("SwipeToCollect"); }, 60000));
            QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("12"));
        }
    }

    // Two kiosk rows open at a restart: a refused one whose "left" could not be written
    // (so a later payout recorded its points again), and after it that payout's row,
    // confirmed, whose clear reached the machine just before a cut (the guard kept,
    // the row not yet cleared). Both are settled at the opening. Before, the opening
    // stopped after the refused one: the machine was enabled with the confirmed row
    // still open, and the next restart "cleared" that row again, taking a later win
    // (42 points) off the machine without credit.
    void restartFindsARefusedRowBeforeAConfirmedOne_settlesBoth_andALaterWinIsCredited()
    {
        const QString otherCard = QStringLiteral("1111111");
        f->app->WebAddress = office->address();
        office->refuses = true;
        const qint64 refused = f->backOffice->RecordKioskPoints(otherCard, QStringLiteral("49"), QStringLiteral("11")).movement;
        QVERIFY(refused != 0);
        QVERIFY(waitUntil([&] { return f->backOffice->outbox().movement(refused).answer == movement::Refused; }));
        office->refuses = false;
        const qint64 confirmed =
            f->backOffice->RecordKioskPoints(otherCard, QStringLiteral("49"), QStringLiteral("11")).movement;
        QVERIFY(confirmed > refused);
        QVERIFY(waitUntil([&] { return f->backOffice->outbox().movement(confirmed).answer == movement::Confirmed; }));
        QVERIFY(f->backOffice->outbox().journalWrite(
            [](sqlite3* db) { return journal::setText(db, kJustClearedKey, QStringLiteral("49")); }));
        restartReader();
        QCOMPARE(f->backOffice->outbox().movement(refused).step, movement::Read);
        QCOMPARE(f->backOffice->outbox().movement(confirmed).step, movement::Read);

        open();
        QVERIFY(waitUntil([&] {
            return f->backOffice->outbox().movement(refused).step == movement::Left && machine->enabled();
        }));

        // A player wins on the enabled machine; the reader is cut before the swipe.
        machine->win(42);
        run(5000);
        restartReader();
        open();
        run(5000);
        // The win stays on the machine until its winner swipes.
        QCOMPARE(machine->points(), 42);
        QCOMPARE(machine->counters().pointsCleared, 0L);
        QVERIFY(runUntil([&] { return f->screen() == QLatin1String("SwipeToCollect"); }, 60000));
        f->swipe(kCard);
        QVERIFY(waitUntil([&] { return machine->points() == 0 && !f->app->PayingOutNow.get(); }));
        QCOMPARE(office->credited(kCard), 42L);
        QCOMPARE(machine->counters().pointsCleared, 42L);
        QCOMPARE(office->credited(otherCard), 49L);
        QCOMPARE(f->backOffice->outbox().movement(confirmed).step, movement::Cleared);
    }

    // The answer comes only after the restart (the back office could not record it
    // until then): the machine waits, disabled, and is cleared when it comes.
    void restartFindsARowWithoutAnswer_machineWaitsDisabled_untilTheAnswerComes()
    {
        office->storageDown = true;
        f->app->WebAddress = office->address();
        const qint64 row = rowLeftByACut(12, [](const Movement&) { return true; });
        QVERIFY(row != 0);
        QVERIFY(waitUntil([&] { return office->records() >= 1; }));

        open();
        QVERIFY(waitUntil([&] { return office->records() >= 2; }));
        run(20000);
        QVERIFY(!machine->enabled());
        QCOMPARE(machine->counters().enables, 0);
        QCOMPARE(f->backOffice->outbox().movement(row).step, movement::Read);

        office->storageDown = false;
        QVERIFY(waitUntil([&] { return machine->counters().clearsDone == 1; }, 90000));
        QVERIFY(waitUntil([&] { return machine->enabled(); }));
        QCOMPARE(office->credited(kCard), 12L);
        QCOMPARE(f->backOffice->outbox().movement(row).step, movement::Cleared);
    }

    // The technician settles the unknown record of a held row with the outbox command
    // ("the back office has it") while the reader runs: the machine is cleared then,
    // without a restart and without a second record.
    void heldRowSettledByATechnician_isClearedWhileTheReaderRuns()
    {
        office->appliesIdsOnce = false;
        office->firstAnswerDelayMs = 4000;
        f->app->WebAddress = office->address();
        const qint64 row = rowLeftByACut(12, [](const Movement& m) { return m.answer == movement::Unknown; });
        QVERIFY(row != 0);
        open();
        run(10000);
        QVERIFY(!machine->enabled());
        QCOMPARE(machine->points(), 12);

        QString error;
        QVERIFY2(Outbox::settleRecord(f->app->file.outboxDir(), f->backOffice->outbox().movement(row).record, false,
                                      &error),
                 qPrintable(error));
        QVERIFY(waitUntil([&] { return machine->counters().clearsDone == 1 && machine->enabled(); }));
        QCOMPARE(f->backOffice->outbox().movement(row).step, movement::Cleared);
        QCOMPARE(office->records(), 1);
        QCOMPARE(office->credited(kCard), 12L);
    }

    // An older reader kept JustClearedBalance in a file. Its value is taken into the
    // journal once, so the check still stands after the upgrade, and the file goes.
    void olderReadersClearedPoints_areTakenIntoTheJournalOnce_data()
    {
        QTest::addColumn<QString>("fileValue");
        QTest::addColumn<int>("onMachine");
        QTest::addColumn<QString>("guardAfterOpen");
        QTest::addColumn<bool>("outOfOrder");
        // The machine still shows the points the older reader had credited: they are
        // never offered again; staff are asked to reset the machine.
        QTest::newRow("machine still shows them") << QStringLiteral("12") << 12 << QStringLiteral("12") << true;
        // The machine was cleared: the first poll ends the check.
        QTest::newRow("machine cleared") << QStringLiteral("12") << 0 << QStringLiteral("0") << false;
        QTest::newRow("nothing kept") << QStringLiteral("0") << 0 << QString() << false;
    }
    void olderReadersClearedPoints_areTakenIntoTheJournalOnce()
    {
        QFETCH(QString, fileValue);
        QFETCH(int, onMachine);
        QFETCH(QString, guardAfterOpen);
        QFETCH(bool, outOfOrder);
        f->app->WebAddress = office->address();
        {
            QFile file(legacyGuardFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(fileValue.toLatin1());
        }
        machine->win(onMachine);
        TestScreen* w = open();
        QVERIFY(!QFile::exists(legacyGuardFile()));
        QCOMPARE(journalGuard(), fileValue == QLatin1String("0") ? QString() : fileValue);

        run(15000);
        QCOMPARE(journalGuard(), guardAfterOpen);
        QCOMPARE(f->app->OutOfOrder, outOfOrder);
        QCOMPARE(w->messages.count(QStringLiteral("Reset Yellow Kiosk")), outOfOrder ? 4 : 0);
        QVERIFY(f->screen() != QLatin1String("SwipeToCollect"));
        QCOMPARE(office->records(), 0);
        QCOMPARE(machine->points(), onMachine);
    }

    void plainGame_startsNoKioskLink()
    {
        f->app->GameClass = QStringLiteral("1");
        TestScreen* w = open();
        run(3000);
        QCOMPARE(w->kiosk(), nullptr);
        QCOMPARE(machine->counters().requests, 0);
    }
};

PELLINDROW_CORE_QTEST_MAIN(KioskFlowTest)
#include "KioskFlowTest.moc"
