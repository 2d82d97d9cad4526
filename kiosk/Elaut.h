#pragma once
// The Elaut protocol's commands and the two operations built on them (the points
// poll and the points transaction), with the protocol's session state.
//
// Threads: an Elaut object belongs to the kiosk link's thread (KioskLink), which makes
// every exchange, so exchanges never overlap on the wire. Only StillAdding, ErrorPass
// and JustClearedBalance may be read from other threads.

#include "kiosk/ElautFrame.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>

namespace pellindrow {

class ElautLine;

class Elaut {
public:
    // What the protocol reports outward and keeps; each runs on the link's thread.
    class Host {
    public:
        virtual ~Host() = default;
        virtual void log(const QString& text) = 0;
        // A failed exchange; the argument is ErrorPass after counting it.
        virtual void offline(int errorPass) = 0;
        // The polls are to restart `ms` from now (ElautMethodtoDelayStartUpdatePointsTimer).
        virtual void restartPollsLater(int ms) = 0;
        // JustClearedBalance, kept across restarts: read once, written on every change.
        virtual QString loadJustCleared() = 0;
        virtual bool keepJustCleared(const QString& value) = 0;
    };

    Elaut(ElautLine& line, Host& host);

    ElautLine& line() { return line_; }

    // The five commands: the reply text, or empty when none came.
    QByteArray Enable() { return exchange(elaut::Command::Enable); }
    QByteArray Status() { return exchange(elaut::Command::Status); }
    QByteArray Disable() { return exchange(elaut::Command::Disable); }
    QByteArray Transfer() { return exchange(elaut::Command::Transfer); }
    QByteArray Clear() { return exchange(elaut::Command::Clear); }

    // Advances the one sequence shared by all commands and returns its digit.
    char Getseqnum();

    struct Points {
        QString points;          // the points text of the Status reply (empty on failure)
        bool uncleared = false;  // the machine shows points after a credited transfer
    };
    // The points poll. `balanceBefore` is ETicketBalance as the caller holds it before
    // storing the new points.
    Points GetPoints(const QString& balanceBefore);

    // The points transaction, in two halves with the back office's answer between them.
    // First the machine is asked for its state ("2" to go on) and disabled, then its
    // points are read: read after the disable, so points won meanwhile are in them. The
    // points text, or empty when the machine did not go along, or when the last transfer
    // has not yet been seen cleared (whatever it holds may be those points). The machine
    // is left disabled either way; nothing is recorded here.
    QString DIsableandGetPoints();
    // After the back office confirmed `points`: transfer and clear. True when the clear
    // was acknowledged (JustClearedBalance then holds the points transferred).
    bool TransferAndClear(const QString& points);
    // The transaction is over (recorded or not): the polls come back 75 ms from now.
    void FinishTransaction();

    // Session state.
    void resetForStart();  // ErrorPass = 0, GettingPoints = false
    bool GettingPoints = false;
    int ErrorPass() const { return errorPass_.load(); }
    bool StillAdding() const { return stillAdding_.load(); }
    void setStillAdding(bool on) { stillAdding_ = on; }
    QString JustClearedBalance() const;

    // Last replies ("" never asked; " " asked, no reply yet).
    QByteArray LastEnable, LastStatus, LastDisable, LastTransfer, LastClear;
    QByteArray lastresponse;
    int seqnum = 2;
    int GettingPointsPass = 0;

private:
    QByteArray exchange(elaut::Command command);
    QByteArray& field(elaut::Command command);
    void pollLine();
    void SerialAnswer();
    void failed();
    void setJustClearedBalance(const QString& value);
    void endJustCleared();
    void log(const QString& text) const { host_.log(text); }

    ElautLine& line_;
    Host& host_;
    elaut::ReplySplitter splitter_;
    std::atomic<int> errorPass_{0};
    std::atomic<bool> stillAdding_{false};
    mutable std::mutex clearedMutex_;  // guards justCleared_
    QString justCleared_ = QStringLiteral("0");
};

}  // namespace pellindrow
