#pragma once
// A reader process of the journal's fault run as the driver sees it: started as this
// program with "--reader" (FaultRunReader.h), fed card reads, killed (SIGKILL) or
// stopped (SIGTERM) at random instants or at instants aimed at a phase of its page
// (ReaderPage.h), and reaped. Main thread of the driver.

#include "FaultRunReader.h"
#include "ReaderPage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <csignal>
#include <sys/types.h>

namespace pellindrow::test {

// --verbose: what the readers log is forwarded to the driver's standard error.
inline bool verbose = false;

class ReaderProcess {
public:
    // `clock` is the run's: stops and kills are timed on it.
    ReaderProcess(const QString& name, ReaderArgs args, const QString& sharedGame, unsigned seed,
                  const QElapsedTimer& clock)
        : name_(name), args_(std::move(args)), sharedGame_(sharedGame), rng_(seed), clock_(clock)
    {
        page_ = ReaderPage::map(args_.pageFile);
    }
    ~ReaderProcess()
    {
        if (running())
            killNow();
    }

    const QString& name() const { return name_; }
    ReaderPage* page() const { return page_; }
    ReaderArgs& args() { return args_; }
    bool running() const { return proc_ && proc_->state() != QProcess::NotRunning; }
    // Up, past its opening, and not stopping: it takes cards.
    bool ready() const
    {
        if (!running() || stopAskedAt_ >= 0)
            return false;
        const ReaderPhase p = page_->getPhase();
        return p != ReaderPhase::Starting && p != ReaderPhase::Stopping;
    }
    ReaderPhase phase() const { return page_->getPhase(); }
    // A card read now reaches the card flow.
    bool takesCards() const { return ready() && page_->getTakesCards(); }
    // When the reader last became ready (the run's clock), -1 while it is not.
    qint64 readySince()
    {
        if (!ready())
            readySince_ = -1;
        else if (readySince_ < 0)
            readySince_ = clock_.elapsed();
        return readySince_ < 0 ? clock_.elapsed() : readySince_;
    }

    void start()
    {
        page_->setPhase(ReaderPhase::Starting);
        proc_ = std::make_unique<QProcess>();
        proc_->setStandardOutputFile(QProcess::nullDevice());
        // What the readers say goes to a file beside their home (with --verbose, here).
        if (verbose)
            proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            proc_->setStandardErrorFile(args_.home + QStringLiteral(".log"), QIODevice::Append);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PELLINDROW_SIMGAME_SHARED"), sharedGame_);
        proc_->setProcessEnvironment(env);
        args_.seed = rng_();
        proc_->start(QCoreApplication::applicationFilePath(), args_.toArguments());
        proc_->waitForStarted(-1);
        stopAskedAt_ = -1;
        ++starts;
    }

    void swipe(const QString& card)
    {
        if (running())
            proc_->write(("swipe " + card + "\n").toLatin1());
    }

    enum class End { Killed, Stopped, Restart, Unexpected };
    // The reader ended (or was made to): how. Null while it runs.
    std::optional<End> reap()
    {
        if (!proc_ || proc_->state() != QProcess::NotRunning)
            return std::nullopt;
        End how = End::Unexpected;
        // A stop that came before the reader could take it (while it starts) ends it
        // as a kill does.
        if (killedByUs_ || (stopAskedAt_ >= 0 && proc_->exitStatus() == QProcess::CrashExit))
            how = End::Killed;
        else if (proc_->exitStatus() == QProcess::NormalExit && proc_->exitCode() == 0 && stopAskedAt_ >= 0)
            how = End::Stopped;
        else if (proc_->exitStatus() == QProcess::NormalExit && proc_->exitCode() == kRestartExit)
            how = End::Restart;
        if (how == End::Unexpected)
            std::fprintf(stderr, "%s reader ended by itself (status %d, exit %d)\n", qPrintable(name_),
                         int(proc_->exitStatus()), proc_->exitCode());
        proc_.reset();
        killedByUs_ = false;
        stopAskedAt_ = -1;
        return how;
    }

    void killNow()
    {
        if (!running())
            return;
        ::kill(static_cast<pid_t>(proc_->processId()), SIGKILL);
        proc_->waitForFinished(-1);
        killedByUs_ = true;
    }
    void askStop(qint64 now)
    {
        if (!running() || stopAskedAt_ >= 0)
            return;
        ::kill(static_cast<pid_t>(proc_->processId()), SIGTERM);
        stopAskedAt_ = now;
    }
    // A stop that does not end the reader within `boundMs` is a fault: killed.
    void watchStop(qint64 now, int boundMs)
    {
        if (stopAskedAt_ >= 0 && running() && now - stopAskedAt_ > boundMs) {
            ++stopsHung;
            std::fprintf(stderr, "%s reader did not end within %d ms of its stop\n", qPrintable(name_), boundMs);
            killNow();
        }
    }
    // Stops the reader and waits for its end (killed after `boundMs`).
    void stopAndWait(int boundMs)
    {
        if (!running())
            return;
        const qint64 start = clock_.elapsed();
        askStop(start);
        while (running() && clock_.elapsed() - start < boundMs) {
            proc_->waitForFinished(20);
            QCoreApplication::processEvents();
        }
        if (running()) {
            ++stopsHung;
            killNow();
        }
    }

    // ---- the killer ----
    // Kills at random instants (exponential gaps of `meanMs` while the reader is up),
    // and now and then one aimed at a phase: a kill `delay` after the reader enters it.
    void aim(ReaderPhase phase, int withinMs)
    {
        aim_ = phase;
        aimWithinMs_ = withinMs;
        aimAt_ = -1;
    }
    void killer(qint64 now, int meanMs, double stopShare)
    {
        if (!ready()) {
            nextKillAt_ = -1;
            return;
        }
        if (nextKillAt_ < 0)
            nextKillAt_ = now + static_cast<qint64>(std::exponential_distribution<double>(1.0 / meanMs)(rng_));
        const ReaderPhase p = phase();
        if (aim_ != ReaderPhase::Idle && p == aim_ && aimAt_ < 0)
            aimAt_ = now + std::uniform_int_distribution<int>(0, aimWithinMs_)(rng_);
        const bool aimedNow = aimAt_ >= 0 && now >= aimAt_;
        if (now < nextKillAt_ && !aimedNow)
            return;
        ++killsIn[static_cast<char>(p)];
        lastEndPhase = static_cast<char>(p);
        aimedKills += aimedNow ? 1 : 0;
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < stopShare) {
            ++stopsAsked;
            askStop(now);
        } else {
            ++sigkills;
            killNow();
        }
        aim_ = ReaderPhase::Idle;
        aimAt_ = -1;
        nextKillAt_ = -1;
    }

    int starts = 0, sigkills = 0, stopsAsked = 0, stopsHung = 0, aimedKills = 0;
    std::map<char, int> killsIn;
    char lastEndPhase = '-';  // the phase of the last kill or stop

private:
    QString name_;
    ReaderArgs args_;
    QString sharedGame_;  // the game's lines, kept in a file that outlives the reader
    std::mt19937 rng_;
    const QElapsedTimer& clock_;
    ReaderPage* page_ = nullptr;
    std::unique_ptr<QProcess> proc_;
    bool killedByUs_ = false;
    qint64 stopAskedAt_ = -1;
    qint64 readySince_ = -1;
    qint64 nextKillAt_ = -1;
    ReaderPhase aim_ = ReaderPhase::Idle;
    int aimWithinMs_ = 0;
    qint64 aimAt_ = -1;
};


}  // namespace pellindrow::test
