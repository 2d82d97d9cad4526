#pragma once
// Store-and-forward of the records the reader makes at the back office (plays,
// e-ticket credits, kiosk points, courtesy plays, staff actions), so that none is lost
// when the back office cannot be reached and none is applied twice; and the journal of
// movements those records carry (Journal.h), in the same store.
//
// A record is written to the reader's durable store (RecordStore) before its request
// goes out, in one commit with the movement it carries. While nothing is waiting, the
// request is sent at once on the caller's thread, just as a plain request would be; a
// record that carries a movement (a customer waits for its answer) is sent at once even
// then. A request that provably never reached the back office is kept as waiting and
// delivered later, oldest first, by one sender thread with a growing pause between
// attempts; any other record made while others wait queues behind them. A request answered with 503 (the
// back office recorded nothing) waits and is tried again. An answer the back office
// gives for good (a 2xx with its <status>, or a 4xx: it will not take this record) is
// the record's outcome, accepted or refused, and the queue goes on behind it. A request
// whose outcome is unknown (it went out and no such answer came back) is kept as
// unconfirmed for a technician, unless the back office has said that it applies each
// record id once ("Pellindrow-Idempotent: 1"): every record carries its own id
// ("Pellindrow-Record-Id"), the same on each resend, so against such a back office an
// unknown outcome simply waits and is sent again.
//
// While the store cannot take records (the file cannot be opened or a write fails) the
// outbox counts as over its bounds, so the game stays out of service; the sender tries
// the store again from time to time and lifts that as soon as a write succeeds.

#include "backoffice/HttpClient.h"
#include "backoffice/Journal.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct sqlite3;

namespace pellindrow {

struct OutboxOptions {
    QString folder;             // created when missing; holds the store
    int maxRecords = 500;       // waiting and unconfirmed records at which the game goes out of service
    int maxUnconfirmed = 20;    // unconfirmed records at which the game goes out of service
    int maxETickets = 20000;    // waiting e-ticket value at which the game goes out of service
    int retryFirstMs = 2000;    // pause after the first failed delivery attempt...
    int retryMaxMs = 60000;     // ...doubling up to this
    // Money per card on this reader for which a play whose charge is not confirmed yet
    // still gets its coin-up (see Journal.h).
    double offlineAllowance = 0;
    // The back office the records go to: what it said of record ids is remembered for
    // it alone.
    QString backOffice;
    // The device signs its requests (it has a secret): nothing goes out before the
    // process knows its key (see RequestProof.h).
    bool signedRequests = false;
    // Named failure mode for fault runs: asked before each write to the store; true
    // makes that write fail as a full or broken card would. Any thread.
    std::function<bool()> storeFault;
};

// One GET, as the reader's HTTP client makes it (see httpGet with `beforeSend`):
// `cancel` (may be null) asks it to give up early; `beforeSend` runs once the
// connection stands, just before the request is written, and may call it off;
// `headers` go with the request (the record's id).
// Called on the main thread for a record sent at once and on the sender thread for
// waiting records.
using OutboxTransport = std::function<HttpReply(const QString& url, int timeoutSeconds,
                                                const std::atomic<bool>* cancel,
                                                const std::function<bool()>& beforeSend,
                                                const HttpHeaders& headers)>;

class Outbox : public QObject {
    Q_OBJECT
public:
    // Delivered records kept in the store for a look back.
    static constexpr int kDeliveredKept = 1000;
    // The sender folds the write-ahead log back into the file past kCheckpointFrames
    // (about 4 MB), once no commit has come for kCheckpointQuietMs and no record is
    // out at once: the fold's two syncs then fall between customers, not inside a
    // play. A log that keeps growing all the same is folded at kCheckpointFramesAnyway.
    static constexpr int kCheckpointFrames = 1000;
    static constexpr int kCheckpointFramesAnyway = 4 * kCheckpointFrames;
    static constexpr int kCheckpointQuietMs = 250;

    // What a stored record is. Numbers are stored: never renumber.
    enum State { Pending = 0, Sending = 1, Delivered = 2, Unconfirmed = 3, Reconciled = 4, Refused = 5 };

    struct Status {
        int waiting = 0;           // stored, not yet delivered
        int unconfirmed = 0;       // sent with an unknown outcome, kept for reconciliation
        int refused = 0;           // the back office will not take them; kept for staff
        qint64 waitingETickets = 0;
        QDateTime lastAnswer;      // the back office's last answer to any request; null if none known
        bool storeBroken = false;  // the store cannot take records
    };

    struct Record {
        qint64 id = 0;
        QString operation;  // "AddTrans", "AddETicket", "KioskPoints", "AddCourtesyTrans", "StaffCardAction"
        QString url;
        QDateTime madeAt;
        int attempts = 0;
        QString recordId;  // the id the back office sees; empty for records of older readers
        State state = Pending;
        int lastError = 0;  // client error code or HTTP status of the last attempt
        qint64 movement = 0;  // the journal row it carries, 0 when none
    };

    // What the caller knows about a record besides its address.
    struct Details {
        qint64 etickets = 0;  // e-ticket value it carries
        QString card;         // the card it charges, for the balance check
        double charge = 0;    // the amount it charges that card
        // The movement the record carries: written in the same commit as the record,
        // and moved on with the record's answer. Its `record` is filled in.
        const Movement* movement = nullptr;
        // Stored only: the sender delivers it (a caller on another thread, or one that
        // does not wait for the answer).
        bool queueOnly = false;
    };

    // What submit() did with a record that carries a movement.
    struct Submitted {
        HttpReply reply;      // the answer when it was sent at once
        qint64 movement = 0;  // the movement's row, 0 when none could be written
        Movement row;         // the movement as the record's commit left it
    };

    // `transport` defaults to the reader's HTTP client.
    explicit Outbox(OutboxOptions options, OutboxTransport transport = {}, QObject* parent = nullptr);
    // Stops the sender. A request of its own still connecting is given up and stays
    // waiting; one already written is waited for, within its time-out.
    ~Outbox() override;

    // Main thread. Opens (or creates) the store, settles what an earlier run left in
    // flight and starts the sender on what is waiting. What it found, and a bound
    // already reached, are reported once the event loop runs.
    void start();

    // Records `url` as `operation`: sends it at once when nothing waits and returns
    // the reply, or stores it behind the waiting records and returns an empty reply
    // with neverSent set. Main thread unless details.queueOnly.
    Submitted submit(const QString& operation, const QString& url, int timeoutSeconds, const Details& details);
    HttpReply submit(const QString& operation, const QString& url, int timeoutSeconds, qint64 etickets = 0)
    {
        Details details;
        details.etickets = etickets;
        return submit(operation, url, timeoutSeconds, details).reply;
    }

    // Any thread: the back office answered some request. Remembered for the status,
    // and the sender tries again at once instead of finishing its pause.
    void noteAnswer();
    // Any thread: an answer to one of the other requests. Besides the above, a back
    // office that says it applies record ids once is believed from any answer, so the
    // first record already knows it (the configuration is asked for at every start).
    void noteReply(const HttpReply& reply);

    // Any thread.
    Status status() const;
    // A bound is reached or the store cannot take records: no new plays.
    bool overBounds() const;
    // False when the store could not be opened; records are then refused.
    bool durable() const;
    QList<Record> unconfirmedRecords() const;
    // A technician has settled an unconfirmed record with the back office.
    bool markReconciled(qint64 id);
    // The charges to `card` that the back office may not have in its balance yet:
    // waiting and unconfirmed plays.
    double pendingCharges(const QString& card) const;
    // The back office said it applies each record id once (remembered across starts,
    // for the back office it was said by).
    bool idempotentBackOffice() const;

    // ---- The journal (any thread) ----
    // Runs `work` on the open store under the store's lock, in one commit; false (and
    // nothing changed) when the store cannot take it.
    bool journalWrite(const std::function<bool(sqlite3*)>& work);
    // Reads under the store's lock.
    template <typename Fn>
    auto journalRead(Fn&& fn) const
    {
        std::lock_guard lock(mutex_);
        return fn(db_);
    }
    Movement movement(qint64 id) const;

    // ---- For a technician, on the store of a reader that may be running ----
    // Waiting, unconfirmed and refused records in `folder`; false with `error` set when
    // there is no usable store.
    static bool listRecords(const QString& folder, QList<Record>& out, QString* error);
    // The journal's rows that a person should look at, and its totals.
    static bool listMovements(const QString& folder, QList<Movement>& attention, JournalTotals& totals,
                              QString* error);
    // Settles unconfirmed (or refused) record `id`: the back office has it (`resend`
    // false) or it has not and it goes out again (`resend` true). A running reader
    // picks the change up within its longest retry pause.
    static bool settleRecord(const QString& folder, qint64 id, bool resend, QString* error);

signals:
    // Main thread: the waiting or unconfirmed counts or the last answer changed.
    void statusChanged();
    // A bound was reached (the text says which): the game must stop taking plays.
    void boundReached(const QString& why);
    // Main thread: the back office's answer moved a movement on after its record had
    // left the caller's hands (the sender delivered it, a technician settled it).
    void movementAnswered(qint64 movement);

private:
    // Delivered: a 2xx answer. Refused: the back office answered and will not take it
    // (<status>0</status>, or a 4xx). Retry: nothing can have been recorded (never sent,
    // or 503). Unknown: it went out and no such answer came back.
    enum class Outcome { Delivered, Refused, Retry, Unknown };
    struct Claimed {
        qint64 id = 0;
        QString url;
        int timeoutSeconds = 0;
        qint64 etickets = 0;
        QString recordId;
    };

    static Outcome outcomeOf(const HttpReply& reply);
    // Runs one attempt's outcome into the store (mutex_ held), with the movement the
    // record carries: the state the record is left in. `movement` gets the row it moved.
    State settleLocked(qint64 id, Outcome outcome, const HttpReply& reply, qint64* movement = nullptr);
    QString openStore();  // the problem met, empty when the file is in use
    bool exec(const char* sql);
    bool storeFaultNow() const;
    qint64 insert(const QString& operation, const QString& url, int timeoutSeconds, const Details& details,
                  const QString& recordId, State state);
    bool setState(qint64 id, State state, int errorCode, bool countAttempt, const QString& answer = QString());
    // Drops delivered records beyond the newest kDeliveredKept (mutex_ held, or before
    // the sender runs).
    bool pruneDelivered();
    bool oldestPending(Claimed& out);
    // The record carries a play's movement.
    bool carriesAPlay(qint64 id) const;
    bool markSending(qint64 id);
    void recountLocked();
    void learnIdempotence(const HttpReply& reply);  // mutex_ held
    bool probeStoreLocked();
    bool canSign() const;
    HttpReply send(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel, qint64 id,
                   const QString& recordId, bool alreadySending);
    void sendLoop();
    void checkBounds();
    void checkBoundsLater();
    void logLater(const QString& line);  // any thread -> the diagnostic log, from the main thread
    void notifyLater();                  // any thread -> statusChanged on the main thread
    void answeredLater(qint64 movement); // any thread -> movementAnswered on the main thread
    void wake();

    OutboxOptions options_;
    OutboxTransport transport_;

    // A record the store could not take and the back office did not record, or whose
    // outcome is unknown: held in memory (the game is out of service meanwhile) and
    // stored as soon as the store works again, as waiting or as unconfirmed.
    struct Unstored {
        QString operation;
        QString url;
        int timeoutSeconds = 0;
        Details details;
        QString recordId;
        bool unconfirmed = false;
    };
    // An answer that came for a stored record while the store could not take it: put in
    // as soon as it works again.
    struct Unsettled {
        qint64 id = 0;
        Outcome outcome = Outcome::Unknown;
        HttpReply reply;
    };

    // guards db_, durable_, storeBroken_, idempotent_, waiting_, waitingETickets_,
    // unconfirmed_, refused_, lastAnswerMs_, sendingAtOnce_, unstored_, unsettled_
    mutable std::mutex mutex_;
    std::deque<Unstored> unstored_;
    std::deque<Unsettled> unsettled_;
    sqlite3* db_ = nullptr;
    bool durable_ = false;
    bool storeBroken_ = false;
    int deliveredSincePrune_ = 0;  // guarded by mutex_
    bool idempotent_ = false;
    int waiting_ = 0;
    qint64 waitingETickets_ = 0;
    int unconfirmed_ = 0;
    int refused_ = 0;
    qint64 lastAnswerMs_ = 0;  // milliseconds since the epoch, 0 when unknown
    qint64 sendingAtOnce_ = 0; // the record the caller is sending itself, 0 when none

    // Frames in the write-ahead log after the last commit (see kCheckpointFrames).
    std::atomic<int> walFrames_{0};
    std::atomic<qint64> lastCommitMs_{0};  // Clock time of the last commit

    std::mutex wakeMutex_;  // guards wakeRequested_
    std::condition_variable wakeSignal_;
    bool wakeRequested_ = false;
    std::atomic<bool> stopping_{false};
    std::thread sender_;
};

}  // namespace pellindrow
