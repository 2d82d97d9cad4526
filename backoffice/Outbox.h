#pragma once
// Store-and-forward of the records the reader makes at the back office (plays,
// e-ticket credits, courtesy plays, staff actions), so that none is lost when the back
// office cannot be reached and none is applied twice.
//
// A record is written to a small SQLite file under home before its request goes out.
// While nothing is waiting, the request is sent at once on the caller's thread, just
// as a plain request would be. A request that provably never reached the back office
// is kept as waiting and delivered later, oldest first, by one sender thread with a
// growing pause between attempts; a record made while others wait queues behind them.
// A request whose outcome is unknown (it went out, no usable answer came back) is
// never sent again by the reader: it is kept as unconfirmed for a technician.

#include "backoffice/HttpClient.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct sqlite3;

namespace pellindrow {

struct OutboxOptions {
    QString folder;             // created when missing; holds "outbox.sqlite"
    int maxRecords = 500;       // waiting records at which the game goes out of service
    int maxETickets = 20000;    // waiting e-ticket value at which the game goes out of service
    int retryFirstMs = 2000;    // pause after the first failed delivery attempt...
    int retryMaxMs = 60000;     // ...doubling up to this
};

// One GET, as the reader's HTTP client makes it (see httpGet with `beforeSend`):
// `cancel` (may be null) asks it to give up early; `beforeSend` runs once the
// connection stands, just before the request is written, and may call it off.
// Called on the main thread for a record sent at once and on the sender thread for
// waiting records.
using OutboxTransport = std::function<HttpReply(const QString& url, int timeoutSeconds,
                                                const std::atomic<bool>* cancel,
                                                const std::function<bool()>& beforeSend)>;

class Outbox : public QObject {
    Q_OBJECT
public:
    struct Status {
        int waiting = 0;           // stored, not yet delivered
        int unconfirmed = 0;       // sent with an unknown outcome, kept for reconciliation
        qint64 waitingETickets = 0;
        QDateTime lastAnswer;      // the back office's last answer to any request; null if none known
    };

    struct Record {
        qint64 id = 0;
        QString operation;  // "AddTrans", "AddETicket", "AddCourtesyTrans", "StaffCardAction"
        QString url;
        QDateTime madeAt;
        int attempts = 0;
    };

    // `transport` defaults to the reader's HTTP client.
    explicit Outbox(OutboxOptions options, OutboxTransport transport = {}, QObject* parent = nullptr);
    // Stops the sender. A request of its own still connecting is given up and stays
    // waiting; one already written is waited for, within its time-out.
    ~Outbox() override;

    // Main thread, before start(): diagnostic lines, and the call made whenever a
    // record is stored while a bound is reached (the text says which).
    std::function<void(const QString&)> onLog;
    std::function<void(const QString&)> onBoundReached;

    // Main thread. Opens (or creates) the store, settles what an earlier run left in
    // flight and starts the sender on what is waiting. What it found, and a bound
    // already reached, are reported once the event loop runs.
    void start();

    // Main thread. Records `url` as `operation`: sends it at once when nothing waits
    // and returns the reply, or stores it behind the waiting records and returns an
    // empty reply with neverSent set. `etickets` is the e-ticket value it carries.
    HttpReply submit(const QString& operation, const QString& url, int timeoutSeconds, qint64 etickets = 0);

    // Any thread: the back office answered some request. Remembered for the status,
    // and the sender tries again at once instead of finishing its pause.
    void noteAnswer();

    // Any thread.
    Status status() const;
    bool overBounds() const;
    // False when the store could not be opened and records are kept in memory only.
    bool durable() const;
    QList<Record> unconfirmedRecords() const;
    // A technician has settled an unconfirmed record with the back office.
    bool markReconciled(qint64 id);
    // Any thread. The newest record's id (0 when none); ids are never reused. With it,
    // a caller that crashed while handing a record over can tell whether the record
    // was made.
    qint64 lastRecordId() const;
    // Any thread. True when a record for `url` was made after the record `id`.
    bool hasRecordAfter(qint64 id, const QString& url) const;

signals:
    // Main thread: the waiting or unconfirmed counts or the last answer changed.
    void statusChanged();

private:
    enum State { Pending = 0, Sending = 1, Delivered = 2, Unconfirmed = 3, Reconciled = 4 };
    enum class Outcome { Answered, NeverSent, Unknown };
    struct Claimed {
        qint64 id = 0;
        QString url;
        int timeoutSeconds = 0;
        qint64 etickets = 0;
    };

    static Outcome outcomeOf(const HttpReply& reply);
    QString openStore();  // the problem met, empty when the file is in use
    bool exec(const char* sql);
    qint64 insert(const QString& operation, const QString& url, int timeoutSeconds, qint64 etickets, State state);
    bool setState(qint64 id, State state, int errorCode, bool countAttempt);
    bool oldestPending(Claimed& out);
    bool markSending(qint64 id);
    void sendLoop();
    void checkBounds();
    void logLater(const QString& line);  // any thread -> onLog on the main thread
    void notifyLater();                  // any thread -> statusChanged on the main thread
    void wake();

    OutboxOptions options_;
    OutboxTransport transport_;

    // guards db_, durable_, waiting_, waitingETickets_, unconfirmed_, lastAnswerMs_, sendingAtOnce_
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool durable_ = false;
    int waiting_ = 0;
    qint64 waitingETickets_ = 0;
    int unconfirmed_ = 0;
    qint64 lastAnswerMs_ = 0;  // milliseconds since the epoch, 0 when unknown
    qint64 sendingAtOnce_ = 0; // the Pending record the main thread is sending itself, 0 when none

    std::mutex wakeMutex_;  // guards wakeRequested_
    std::condition_variable wakeSignal_;
    bool wakeRequested_ = false;
    std::atomic<bool> stopping_{false};
    std::thread sender_;
};

}  // namespace pellindrow
