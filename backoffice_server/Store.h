#pragma once
// The back office's records in one SQLite file, or in a PostgreSQL database shared by
// several server processes: devices with their configuration and status, cards, staff
// cards with their access, and the append-only ledger. Both run the same SQL through the
// connection seam in Database.h.
//
// PostgreSQL: every reader record is a transaction of its own; the rows it reads and then
// changes are locked (SELECT ... FOR UPDATE), so two processes never both spend the same
// balance, and a transaction that loses a race (deadlock, serialization failure, a record
// id stored by another process first) is run again. The paragraphs below are SQLite's.
//
// Every change is one IMMEDIATE transaction on a connection of its own, so concurrent
// requests queue on SQLite's write lock (bounded by the busy timeout) instead of reading a
// balance that another request is about to change. Commits are synchronous (WAL with
// synchronous=FULL): when a call returns, its change survives a power cut.
//
// Reader records that arrive together share one commit (see Store::inGroup): each runs in
// a savepoint of its own, in the order they arrived, and the group is synced once. A
// record's call returns only after its group's commit, so nothing is answered before it
// is durable, and a record that fails is rolled back alone.

#include "backoffice_server/Database.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>


namespace pellindrow::bo {


// Tag name -> value. A device holds "code", every configuration tag and "version".
using Fields = std::map<std::string, std::string>;

// The configuration reply's tags in the order the reader reads them.
const std::vector<std::string>& configurationTags();
// The value a new device gets for a tag the operator did not give.
const Fields& deviceDefaults();

struct Card {
    std::string number;
    std::int64_t balanceCents = 0;
    std::int64_t etickets = 0;
    bool disableETicket = false;
    bool liveCard = true;
    bool operator==(const Card&) const = default;
};

// One card read inside a transaction on `db`; `lock`: the transaction goes on to change
// it, so on a database server the row is locked until the commit (see forUpdate).
std::optional<Card> readCard(DbConnection& db, const std::string& number, bool lock = false);

struct CardChanges {
    std::optional<std::int64_t> balanceCents;
    std::optional<std::int64_t> etickets;
    std::optional<bool> disableETicket;
    std::optional<bool> liveCard;
};

// device id (or "*" for every device) -> access ids ("1" administrator, "2" employee)
using StaffAccess = std::map<std::string, std::set<std::string>>;

struct StaffCard {
    std::string card;
    std::string staffId;
    StaffAccess access;
    bool operator==(const StaffCard&) const = default;
};

struct LedgerRecord {
    std::int64_t id = 0;
    std::string at;       // UTC, e.g. 2024-05-01T12:00:00.123Z
    std::string kind;     // play, eticket, courtesy, staff_action, version, adjust
    std::string outcome;  // accepted or refused
    std::string reason;   // why a record was refused, or which operator command adjusted
    std::string card;
    std::string deviceId;
    std::optional<std::int64_t> amountCents;   // play: amount charged; adjust: balance change
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> etickets;      // eticket: credit; adjust: e-ticket change
    std::optional<std::int64_t> balanceCents;  // the card's balance after this record
    std::string staffCard;
    std::string function;
    std::optional<std::int64_t> nofreeplays;
    std::string locationId;
    std::string version;
    std::string client;  // the address the request came from; empty for operator commands
    std::string note;    // e.g. that the request came without a device proof
};

// A reader record's record id was first used for another request: nothing was applied.
struct RecordIdConflict : InputError {
    using InputError::InputError;
};

// Who sent a reader request, written into every ledger record it causes.
struct RequestContext {
    std::string client;
    std::string note;
    // The reader's id for this record (normalised, see parseRecordId) and the request it
    // names (the request target). A record with an id is applied once: its answer is kept
    // under the id in the record's own transaction, and a request repeating the id gets
    // that answer with nothing applied again. Empty: applied every time it comes.
    std::string recordId;
    std::string request;
};

// What a script answers: HTTP status and body.
struct ScriptReply {
    int httpStatus = 200;
    std::string body;
    bool operator==(const ScriptReply&) const = default;
};

// Refused requests for unknown cards or devices, counted per client and hour instead of
// one ledger record each, so that a stranger cannot fill the disk with refusals.
struct RefusalCount {
    std::string hour;  // UTC, e.g. 2024-05-01T12
    std::string client;
    std::string kind;
    std::string reason;
    std::int64_t count = 0;
};

// What a request proof is checked against: the device the code belongs to and its secret.
struct DeviceKey {
    std::string deviceId;
    std::string secret;
};

// A value as list and ledger lines print it: as is, or in double quotes (with '"' and
// '\\' escaped) when it is empty or holds a space, '=' or '"'.
std::string quoteValue(const std::string& value);

// One line per record: "#12 2024-...Z play accepted card=1001 device_id=11 amount=1.00 ..."
std::string formatLedgerLine(const LedgerRecord& record);

struct Outcome {
    bool accepted = false;
    std::string reason;  // empty when accepted
    // The answer built inside the record's transaction by the caller's answer function;
    // for a repeated record id, the answer kept the first time (and nothing else in the
    // outcome is filled in). Empty when the caller gave no answer function.
    std::optional<ScriptReply> answer;
    bool repeated = false;  // the record id had been applied before
};

struct PlayOutcome : Outcome {
    std::int64_t balanceCents = 0;  // after the play; the unchanged balance when refused
};

struct CreditOutcome : Outcome {
    std::int64_t etickets = 0;
};

struct SeedData;

class Store {
public:
    struct Options {
        int busyTimeoutMs = 5000;
        // The most e-tickets one card may be credited within an hour, from all devices.
        std::int64_t cardETicketsPerHour = 50000;
        // Unix seconds now; empty: the system clock. Times the store writes itself
        // (record ids, the hour of counted refusals, the e-ticket hour) come from here.
        std::function<std::int64_t()> clock;
    };

    // Opens (creating when needed) the database file and brings its tables up to date.
    // Throws StorageError when the file cannot be used.
    explicit Store(std::string path, Options options);
    explicit Store(std::string path) : Store(std::move(path), Options{}) {}
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }

    // Builds a reader's answer from a record's outcome, inside the record's transaction.
    template <typename O>
    using AnswerFor = std::function<ScriptReply(const O&)>;

    // Reader requests. The record calls write one ledger record whether they accept or
    // refuse; they throw StorageError only when nothing at all could be stored, and
    // RecordIdConflict when `from.recordId` was used before for another request. A
    // record with a record id needs `answer`, which is kept with it.
    std::optional<Fields> deviceByCode(const std::string& code);
    std::optional<Fields> deviceById(const std::string& deviceId);
    std::optional<Card> card(const std::string& number);
    std::optional<std::string> staffIdOfCard(const std::string& card);
    bool staffPermitted(const std::string& staffId, const std::string& deviceId, const std::string& accessId);

    PlayOutcome recordPlay(const std::string& card, const std::string& deviceId, std::int64_t amountCents,
                           std::int64_t quantity, const RequestContext& from = {},
                           const AnswerFor<PlayOutcome>& answer = {});
    CreditOutcome creditETickets(const std::string& card, const std::string& deviceId, std::int64_t etickets,
                                 const RequestContext& from = {}, const AnswerFor<CreditOutcome>& answer = {});
    Outcome recordCourtesy(const std::string& card, const std::string& deviceId, std::int64_t nofreeplays,
                           const std::string& staffCard, const RequestContext& from = {},
                           const AnswerFor<Outcome>& answer = {});
    Outcome recordStaffAction(const std::string& staffCard, const std::string& deviceId, const std::string& function,
                              std::int64_t nofreeplays, const std::string& locationId,
                              const RequestContext& from = {}, const AnswerFor<Outcome>& answer = {});
    Outcome recordVersion(const std::string& deviceId, const std::string& version, const RequestContext& from = {},
                          const AnswerFor<Outcome>& answer = {});

    // The key of the device with this code; nullopt when there is no such device or it
    // has no secret yet.
    std::optional<DeviceKey> deviceKey(const std::string& code);
    // Creates or replaces the secret of the device with this code and returns it; the
    // only time it is shown. Throws InputError for an unknown code.
    std::string rotateDeviceSecret(const std::string& code);
    std::vector<RefusalCount> refusals();

    // Operator commands. Each is one transaction: it throws InputError, with nothing
    // changed, for any bad or conflicting input.
    void importSeed(const SeedData& seed);
    void addCard(const Card& card);
    void setCard(const std::string& number, const CardChanges& changes);
    // Adds to the balance of an existing card within one transaction, as a play takes
    // from it, so a play recorded meanwhile is never lost. Returns the new balance.
    std::int64_t topUpCard(const std::string& number, std::int64_t amountCents);
    std::vector<Card> cards();
    void addDevice(const Fields& fields);
    void setDevice(const std::string& deviceId, const Fields& changes);
    std::vector<Fields> devices();
    void addStaff(const StaffCard& staff);
    void setStaff(const std::string& card, const std::optional<std::string>& staffId,
                  const std::optional<StaffAccess>& access);
    std::vector<StaffCard> staff();

    std::vector<LedgerRecord> ledger(std::int64_t afterId = 0);
    std::int64_t lastLedgerId();
    // Every card's balance and e-tickets against the sum of its accepted ledger records.
    // Empty when they agree; otherwise one line per discrepancy.
    std::vector<std::string> checkLedger();

    // Forgets the answers kept under record ids stored before this time (Unix seconds);
    // a repeat of such an id is then applied as new. Returns how many were forgotten.
    std::int64_t pruneRecordIds(std::int64_t beforeUnixSeconds);

    // Device proofs seen by every server on this database (PostgreSQL; one server per
    // SQLite file keeps them in its own memory). True the first time `key` (device and
    // nonce) is offered; false when any server has taken it. Proofs stamped before
    // `forgetBefore` (Unix seconds) are dropped now and then: their time stamps are
    // refused anyway.
    bool firstUseOfProof(const std::string& key, std::int64_t stamp, std::int64_t forgetBefore);

    // Moves a site's records from `source` into this database in one transaction: its
    // devices (with their secrets), cards, staff cards, their ledger history and the
    // answers kept under record ids. A device, card or staff card that already exists here
    // with the same values is left as it is, and its ledger records are not copied again;
    // with other values, the whole move is refused (InputError) and nothing changes. A
    // source whose ledger does not add up is refused too.
    struct Migration {
        int devicesAdded = 0, devicesAlreadyThere = 0;
        int cardsAdded = 0, cardsAlreadyThere = 0;
        int staffAdded = 0, staffAlreadyThere = 0;
        std::int64_t ledgerRecords = 0;
        std::int64_t recordIds = 0;
    };
    Migration migrateFrom(Store& source);

    Dialect dialect() const { return dialect_; }
    std::int64_t now() const;

    // For modules that keep queries of their own on this file (the operator dashboard):
    // runs `work` on a connection of the pool, or inside one write transaction that is
    // committed when `work` returns and rolled back when it throws.
    void withConnection(const std::function<void(DbConnection&)>& work);
    void inTransaction(const std::function<void(DbConnection&)>& work);

    // The grouped commits of reader records: whether one is in progress, how many records
    // wait for the next, and how many have been made (several records share one when they
    // arrive together).
    struct GroupState {
        bool committing = false;
        std::size_t waiting = 0;
        std::int64_t commits = 0;
    };
    GroupState groupState() const;

private:
    class Lease;
    struct GroupedWork;
    // One reader record, in a savepoint of a grouped transaction: a repeated record id
    // gets its kept answer; otherwise `decide` checks and applies it (filling `outcome`),
    // then its ledger row, accepted or refused, and its answer kept under its record id.
    // A record that throws leaves nothing behind.
    template <typename O, typename Decide>
    O inRecord(LedgerRecord record, const RequestContext& from, const AnswerFor<O>& answer, Decide decide);
    // Runs `work` in a write transaction shared with the work of other threads that arrive
    // meanwhile, and returns once that transaction is committed (or throws what `work`
    // threw, or StorageError when the commit failed; either way nothing of it is stored).
    void inGroup(const std::function<void(DbConnection&)>& work);
    void commitGroup(const std::vector<GroupedWork*>& group);
    void alone(const std::function<void(DbConnection&)>& work);
    std::unique_ptr<DbConnection> acquire();
    void release(std::unique_ptr<DbConnection> db);
    std::unique_ptr<DbConnection> openConnection();

    std::string path_;
    Options options_;
    Dialect dialect_ = Dialect::SQLite;
    std::atomic<std::uint64_t> proofsSeen_{0};  // counts firstUseOfProof calls, to forget old ones now and then
    // Held for every write transaction of this process. Writers then queue here in order
    // instead of in SQLite's busy handler, which backs off by sleeping up to 100 ms at a
    // time; other processes (an admin command) still meet the busy timeout.
    std::mutex writeMutex_;
    std::mutex poolMutex_;         // guards idle_
    std::vector<std::unique_ptr<DbConnection>> idle_;  // open connections not in use by any thread
    mutable std::mutex groupMutex_;           // guards pending_, committing_, groupCommits_, GroupedWork::done
    std::condition_variable groupChanged_;    // a group was committed
    std::vector<GroupedWork*> pending_;       // waiting for the next group
    bool committing_ = false;                 // a thread is committing a group
    std::int64_t groupCommits_ = 0;
};

}  // namespace pellindrow::bo
