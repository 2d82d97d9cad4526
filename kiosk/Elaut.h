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
#include <functional>
#include <mutex>

namespace pellindrow {

class ElautLine;

class Elaut {
public:
    // What the protocol reports outward; each runs on the link's thread.
    struct Hooks {
        std::function<void(const QString&)> log;
        // A failed exchange; the argument is ErrorPass after counting it.
        std::function<void(int errorPass)> offline;
        // Records `points` for card `barcode` at the back office; "1" means confirmed.
        std::function<QString(const QString& barcode, const QString& points)> recordPoints;
        // The polls are to restart `ms` from now (ElautMethodtoDelayStartUpdatePointsTimer).
        std::function<void(int ms)> restartPollsLater;
    };

    // `stateFile` keeps JustClearedBalance across restarts (empty: memory only).
    Elaut(ElautLine& line, Hooks hooks, QString stateFile = {});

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

    struct Transaction {
        QString barcode;   // ETicketBarcode
        QString balance;   // ETicketBalance: the amount recorded
        bool cleared = false;  // the machine acknowledged the clear (balance then "0")
        bool recorded = false; // the back office confirmed the record
    };
    // Moving the points to the card: status, disable, record, transfer, clear.
    void DIsableandGetPoints(Transaction& t);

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
    void log(const QString& text) const
    {
        if (hooks_.log)
            hooks_.log(text);
    }

    ElautLine& line_;
    Hooks hooks_;
    QString stateFile_;
    elaut::ReplySplitter splitter_;
    std::atomic<int> errorPass_{0};
    std::atomic<bool> stillAdding_{false};
    mutable std::mutex clearedMutex_;  // guards justCleared_
    QString justCleared_ = QStringLiteral("0");
};

}  // namespace pellindrow
