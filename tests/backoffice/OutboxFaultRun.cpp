// Fault run of the reader's outbox: plays and e-ticket payouts made by a reader process
// against a loopback back office that answers 503 ("nothing recorded") or 500, answers
// after the reader has given up (30 s later: time is driven, not waited for), while
// connects time out, the store refuses writes for a while, and the reader is killed
// outright (SIGKILL) at random moments, including in the middle of a request. After a
// last reader has delivered what was left, what the back office applied is compared
// with what was made.
//
// Usage: pellindrow-outbox-faultrun [--plays N] [--seed S] [--plain] [--kill-max-ms M]
//   --plain: the back office does not apply record ids once (no "Pellindrow-Idempotent"),
//            so unknown outcomes stay unconfirmed.
// Prints delivered / duplicated / lost / unconfirmed and e-tickets made vs credited.
// Exit status 0 when nothing was lost or doubled (and, against a back office that
// applies ids once, nothing is left unconfirmed).

#include "backoffice/HttpClient.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/ServingThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace pellindrow;

namespace {

// The status the back office uses here to say "this answer came after the reader's
// time-out": the reader's transport turns it into the time-out the reader would see.
constexpr int kLateStatus = 299;

void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString cardOf(int play)
{
    return QStringLiteral("F%1").arg(play, 6, 10, QLatin1Char('0'));
}

int eticketsOf(int play)
{
    return play % 50 + 1;
}

// ---------------------------------------------------------------- the reader (child)

int runReader(const QStringList& args)
{
    // --child HOME ADDRESS FIRST PLAYS SEED FAULTS(0|1) MODE(play|drain)
    const QString home = args[0];
    const QString address = args[1];
    const int first = args[2].toInt();
    const int plays = args[3].toInt();
    std::mt19937 rng(args[4].toUInt());
    const bool faults = args[5] == QLatin1String("1");
    const bool drain = args[6] == QLatin1String("drain");
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::mutex rngMutex;  // guards rng, storeSpell (the sender thread draws too)
    int storeSpell = 0;

    auto say = [](const QString& line) {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    };
    auto transport = [&](const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                         const std::function<bool()>& beforeSend, const HttpHeaders& headers) {
        bool connectTimesOut = false;
        {
            std::lock_guard lock(rngMutex);
            connectTimesOut = faults && chance(rng) < 0.02;
        }
        if (connectTimesOut) {
            // What the client reports for a connect that never completed.
            HttpReply reply;
            reply.errorCode = HttpUnreachable;
            reply.neverSent = true;
            return reply;
        }
        HttpReply reply = httpGet(url, timeoutSeconds, cancel, beforeSend, headers);
        if (reply.status == kLateStatus) {
            // The back office applied it but its answer came after the time-out.
            HttpReply late;
            late.errorCode = HttpTimedOut;
            return late;
        }
        return reply;
    };
    auto storeFault = [&] {
        if (!faults)
            return false;
        std::lock_guard lock(rngMutex);
        if (storeSpell > 0) {
            --storeSpell;
            return true;
        }
        if (chance(rng) < 0.001) {
            storeSpell = 1 + static_cast<int>(rng() % 30);
            return true;
        }
        return false;
    };

    SettingsFile config;
    config.home = home;
    config.backofficeAddress = address;
    config.debug = false;
    config.outboxMaxRecords = 1000000;
    config.outboxMaxUnconfirmed = 1000000;  // counted at the end instead
    config.outboxMaxETickets = 1000000000;
    config.outboxRetryFirstMs = 5;
    config.outboxRetryMaxMs = 50;
    struct Reader : Settings, BackOffice, test::RecordCalls<Reader> {
        Reader(SettingsFile c, OutboxTransport t, std::function<bool()> f)
            : Settings(std::move(c)), BackOffice(static_cast<Settings&>(*this), std::move(t), std::move(f))
        {
        }
        using test::RecordCalls<Reader>::AddTrans;
        using test::RecordCalls<Reader>::AddETicket;
    };
    Reader app(config, transport, storeFault);
    app.Device_Id = QStringLiteral("7");

    if (drain) {
        QElapsedTimer waited;
        waited.start();
        while (app.outbox().status().waiting > 0 && waited.elapsed() < 120000)
            pump(5);
        for (const Outbox::Record& r : app.outbox().unconfirmedRecords()) {
            const auto m = QRegularExpression(QStringLiteral("bcode=(F\\d+)")).match(r.url);
            say(QStringLiteral("unconfirmed ") + m.captured(1));
        }
        say(QStringLiteral("waiting %1").arg(app.outbox().status().waiting));
        return 0;
    }

    // As the reader's start-up asks for its configuration before any play.
    app.GetBalance(QStringLiteral("START"));
    for (int i = first; i < plays; ++i) {
        // The status poll: back in service as soon as the outbox allows; a customer
        // waits meanwhile.
        while (app.OutOfOrder) {
            if (!app.outbox().overBounds()) {
                app.OutOfOrder = false;
                break;
            }
            pump(2);
        }
        const Outbox::Submitted s = i % 2 == 0 ? app.AddTrans(cardOf(i), QStringLiteral("1.00"), QStringLiteral("1"))
                                               : app.AddETicket(cardOf(i), QString::number(eticketsOf(i)));
        // A movement the journal cannot write does not happen: nothing is sent, no coin is
        // given and the tickets stay held, so it is not one the back office must receive.
        say(QString::fromLatin1(s.movement != 0 ? "made %1" : "not written %1").arg(i));
        QCoreApplication::processEvents();
    }
    // Whatever still waits goes out before this reader ends by itself.
    while (app.outbox().status().waiting > 0)
        pump(5);
    say(QStringLiteral("done"));
    return 0;
}

// ---------------------------------------------------------------- the back office (parent)

class FaultyBackOffice {
public:
    FaultyBackOffice(bool idempotent, unsigned seed) : idempotent_(idempotent), rng_(seed)
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~FaultyBackOffice()
    {
        serving_->stop();
    }
    QString address() const { return serving_->address(); }
    void setFaults(bool on) { faults_ = on; }
    void setReader(qint64 pid) { reader_ = pid; }

    struct Figures {
        int requests = 0, answered503 = 0, answered500 = 0, late = 0, killsMidRequest = 0, repeats = 0;
    };
    Figures figures() const
    {
        std::lock_guard lock(mutex_);
        return figures_;
    }
    // How often each card's record was applied.
    std::map<QString, int> applied() const
    {
        std::lock_guard lock(mutex_);
        return applied_;
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res)
    {
        const auto m = QRegularExpression(QStringLiteral("bcode=(F\\d+)")).match(QString::fromStdString(req.target));
        const QString card = m.captured(1);
        const std::string id = req.get_header_value("Pellindrow-Record-Id");
        std::lock_guard lock(mutex_);
        ++figures_.requests;
        if (idempotent_) {
            res.set_header("Pellindrow-Idempotent", "1");
            if (!id.empty() && appliedIds_.count(id)) {
                ++figures_.repeats;
                res.status = 200;
                return;
            }
        }
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        const double roll = faults_ ? chance(rng_) : 1.0;
        auto apply = [&] {
            ++applied_[card];
            if (!id.empty())
                appliedIds_.insert(id);
        };
        if (roll < 0.03) {
            ++figures_.answered503;
            res.status = 503;  // storage unavailable, nothing recorded
        } else if (roll < 0.06) {
            ++figures_.answered500;
            if (chance(rng_) < 0.5)
                apply();  // the write went through before the error
            res.status = 500;
        } else if (roll < 0.08) {
            ++figures_.late;
            apply();
            res.status = kLateStatus;
        } else if (roll < 0.082 && reader_ > 0) {
            ++figures_.killsMidRequest;
            if (chance(rng_) < 0.5)
                apply();
            ::kill(static_cast<pid_t>(reader_.load()), SIGKILL);
            res.status = 200;
        } else {
            apply();
            res.status = 200;
        }
    }

    const bool idempotent_;
    std::atomic<bool> faults_{true};
    std::atomic<qint64> reader_{0};
    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards rng_, figures_, applied_, appliedIds_
    std::mt19937 rng_;
    Figures figures_;
    std::map<QString, int> applied_;
    std::set<std::string> appliedIds_;
};

struct ReaderRun {
    QStringList lines;
    bool killed = false;
};

// Runs one reader process; kills it after `killAfterMs` (0: never).
ReaderRun runReaderProcess(FaultyBackOffice& office, const QStringList& args, int killAfterMs,
                           const std::function<void(const QString&)>& onLine)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ReaderRun run;
    QByteArray pending;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] {
        pending += p.readAllStandardOutput();
        qsizetype nl = 0;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            run.lines << line;
            onLine(line);
        }
    });
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer killer;
    killer.setSingleShot(true);
    QObject::connect(&killer, &QTimer::timeout, [&] { p.kill(); });
    p.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + args);
    if (!p.waitForStarted(20000))
        return run;
    office.setReader(p.processId());
    if (killAfterMs > 0)
        killer.start(killAfterMs);
    loop.exec();
    office.setReader(0);
    p.waitForFinished(20000);
    pending += p.readAllStandardOutput();
    for (const QByteArray& rest : pending.split('\n'))
        if (!rest.isEmpty()) {
            run.lines << QString::fromUtf8(rest);
            onLine(QString::fromUtf8(rest));
        }
    run.killed = p.exitStatus() == QProcess::CrashExit;
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    if (args.size() > 1 && args[1] == QLatin1String("--child"))
        return runReader(args.mid(2));

    int plays = 10000;
    unsigned seed = 1;
    bool plain = false;
    // Each reader is killed 100 ms to this long after its start. On a quiet machine a
    // reader gets through hundreds of plays a second, so a short bound gives more kills.
    int killMaxMs = 1600;
    for (int i = 1; i < args.size(); ++i) {
        if ((args[i] == QLatin1String("--plays") || args[i] == QLatin1String("--records")) && i + 1 < args.size())
            plays = args[++i].toInt();
        else if (args[i] == QLatin1String("--seed") && i + 1 < args.size())
            seed = args[++i].toUInt();
        else if (args[i] == QLatin1String("--plain"))
            plain = true;
        else if (args[i] == QLatin1String("--kill-max-ms") && i + 1 < args.size())
            killMaxMs = std::max(101, args[++i].toInt());
    }

    QTemporaryDir home;
    FaultyBackOffice office(!plain, seed);
    std::mt19937 rng(seed * 7919u + 1u);
    QSet<int> made, skipped, notWritten;
    int lastMade = -1, kills = 0, readers = 0;
    QElapsedTimer elapsed;
    elapsed.start();

    int next = 0;
    while (next < plays) {
        ++readers;
        const int killAfterMs = 100 + static_cast<int>(rng() % static_cast<unsigned>(killMaxMs - 100));
        const QStringList childArgs = {home.path(), office.address(), QString::number(next), QString::number(plays),
                                       QString::number(seed * 1000u + static_cast<unsigned>(readers)),
                                       QStringLiteral("1"), QStringLiteral("play")};
        const ReaderRun run = runReaderProcess(office, childArgs, killAfterMs, [&](const QString& line) {
            if (line.startsWith(QLatin1String("made "))) {
                const int i = line.mid(5).toInt();
                made.insert(i);
                lastMade = std::max(lastMade, i);
            } else if (line.startsWith(QLatin1String("not written "))) {
                const int i = line.mid(12).toInt();
                notWritten.insert(i);
                lastMade = std::max(lastMade, i);
            }
        });
        if (run.killed) {
            ++kills;
            // The play after the last one this reader reported may or may not have been
            // stored: it is not made again (that would be a second play), only looked
            // for at the end.
            const int uncertain = std::max(lastMade + 1, next);
            if (uncertain < plays)
                skipped.insert(uncertain);
            next = uncertain + 1;
        } else {
            next = plays;
        }
    }

    // A last reader, with the faults over, delivers what was left.
    office.setFaults(false);
    QSet<QString> unconfirmed;
    int waitingAfterDrain = -1;
    runReaderProcess(office,
                     {home.path(), office.address(), QString::number(plays), QString::number(plays),
                      QString::number(seed), QStringLiteral("0"), QStringLiteral("drain")},
                     0, [&](const QString& line) {
                         if (line.startsWith(QLatin1String("unconfirmed ")))
                             unconfirmed.insert(line.mid(12));
                         else if (line.startsWith(QLatin1String("waiting ")))
                             waitingAfterDrain = line.mid(8).toInt();
                     });

    const auto applied = office.applied();
    int delivered = 0, duplicated = 0, lost = 0, heldUnconfirmed = 0, skippedArrived = 0, sentUnwritten = 0;
    QStringList lostCards;
    qint64 eticketsMade = 0, eticketsCredited = 0;
    for (int i = 0; i < plays; ++i) {
        const QString card = cardOf(i);
        const auto it = applied.find(card);
        const int n = it == applied.end() ? 0 : it->second;
        const bool isMade = made.contains(i) || n > 0 || unconfirmed.contains(card);
        if (!isMade)
            continue;  // a play cut off before it was stored: never made
        if (skipped.contains(i) && n > 0)
            ++skippedArrived;
        if (notWritten.contains(i) && n > 0)
            ++sentUnwritten;
        if (n > 0)
            ++delivered;
        duplicated += std::max(0, n - 1);
        if (n == 0 && unconfirmed.contains(card))
            ++heldUnconfirmed;
        if (n == 0 && !unconfirmed.contains(card)) {
            ++lost;
            lostCards << card;
        }
        if (i % 2 == 1) {
            eticketsMade += eticketsOf(i);
            eticketsCredited += qint64(eticketsOf(i)) * n;
        }
    }
    const auto fig = office.figures();
    std::printf("outbox fault run (seed %u, %s back office)\n", seed, plain ? "plain" : "idempotent");
    std::printf("  plays made            %d of %d (plays and payouts alternate)\n",
                static_cast<int>(made.size()), plays);
    std::printf("  not written           %d (the store refused them: nothing sent, nothing given), %d of them arrived\n",
                static_cast<int>(notWritten.size()), sentUnwritten);
    std::printf("  readers started       %d, killed %d (%d of them mid-request)\n", readers + 1, kills,
                fig.killsMidRequest);
    std::printf("  requests              %d: 503 %d, 500 %d, answered after the time-out %d, repeats answered "
                "from memory %d\n",
                fig.requests, fig.answered503, fig.answered500, fig.late, fig.repeats);
    std::printf("  cut off before report %d (of which arrived %d)\n", static_cast<int>(skipped.size()),
                skippedArrived);
    std::printf("  waiting after drain   %d\n", waitingAfterDrain);
    std::printf("  delivered             %d\n", delivered);
    std::printf("  duplicated            %d\n", duplicated);
    std::printf("  lost                  %d\n", lost);
    std::printf("  unconfirmed           %d (of which the back office had %d)\n", static_cast<int>(unconfirmed.size()),
                static_cast<int>(unconfirmed.size()) - heldUnconfirmed);
    if (!lostCards.isEmpty())
        std::printf("  lost cards            %s (look for them in the journal above)\n",
                    qPrintable(lostCards.mid(0, 10).join(QLatin1Char(' '))));
    if (!unconfirmed.isEmpty()) {
        QStringList some = QStringList(unconfirmed.begin(), unconfirmed.end()).mid(0, 10);
        some.sort();
        std::printf("  unconfirmed cards     %s\n", qPrintable(some.join(QLatin1Char(' '))));
    }
    std::printf("  e-tickets made        %lld, credited %lld\n", static_cast<long long>(eticketsMade),
                static_cast<long long>(eticketsCredited));
    std::printf("  wall time             %.1f s\n", static_cast<double>(elapsed.elapsed()) / 1000.0);
    const bool ok = duplicated == 0 && lost == 0 && sentUnwritten == 0 && waitingAfterDrain == 0 && (plain || unconfirmed.isEmpty());
    return ok ? 0 : 1;
}
