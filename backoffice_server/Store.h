#pragma once
// The back office's records in one SQLite file, or in a PostgreSQL database shared by
// several server processes: devices with their configuration and status, cards, staff
// cards with their access, and the append-only ledger. One object for the server, the
// admin commands and the tools; its parts live apart by what they know:
//
//   Schema.*         the tables, as numbered migrations for both databases
//   Engine.*         connections, transactions, the read snapshot, grouped commits
//   Rows.*           reading devices, cards and staff as every part needs them
//   Ledger.*         the ledger's one column list, its row reader and its check
//   StoreRecords.cpp the reader's look-ups and records (plays, credits, kept answers,
//                    refusals, proof nonces)
//   StoreCommands.cpp operator commands (cards, top-ups, devices, staff, secrets)
//   StoreMove.cpp    moving a site's records into another database

#include "backoffice_server/Database.h"
#include "backoffice_server/Engine.h"
#include "backoffice_server/Ledger.h"
#include "backoffice_server/NonceLog.h"
#include "backoffice_server/Rows.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellindrow::bo {

struct CardChanges {
    std::optional<std::int64_t> balanceCents;
    std::optional<std::int64_t> etickets;
    std::optional<bool> disableETicket;
    std::optional<bool> liveCard;
};

// A reader record's record id was first used for another request: nothing was applied.
struct RecordIdConflict : InputError {
    using InputError::InputError;
};

// The request's device proof had been taken before (by this server or another on the
// same database): nothing was read or recorded for it.
struct ProofAlreadyUsed : std::runtime_error {
    using std::runtime_error::runtime_error;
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
    // The request's device proof ("CODE/NONCE" and its time stamp), taken in the
    // database with what the request reads or records (on PostgreSQL in the same round
    // trip), so that it is refused a second time by every server on the database and
    // after a restart; on SQLite a look-up's goes to the nonce log beside the file (see
    // NonceLog.h). Empty: nothing to take.
    std::string proofKey;
    std::int64_t proofStamp = 0;
    // Proofs stamped before this (Unix seconds) can no longer pass and are forgotten now
    // and then.
    std::int64_t forgetProofsBefore = 0;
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
        // A device's key is read from the database again after this many seconds (a
        // secret replaced by another process is refused from then on; one replaced
        // through this store at once). 0: read on every request.
        std::int64_t deviceKeySeconds = 2;
        // This boot of the system, which tells a killed server from a power cut (see
        // NonceLog.h); empty: the kernel's boot id.
        std::string bootId;
    };

    // Opens (creating when needed) the database and brings its tables up to date.
    // Throws StorageError when it cannot be used or was written by a newer release.
    explicit Store(std::string path, Options options);
    explicit Store(std::string path) : Store(std::move(path), Options{}) {}
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return engine_.address(); }
    Dialect dialect() const { return engine_.dialect(); }
    std::int64_t now() const { return engine_.now(); }
    Engine& engine() { return engine_; }

    // Builds a reader's answer from a record's outcome, inside the record's transaction.
    template <typename O>
    using AnswerFor = std::function<ScriptReply(const O&)>;

    // ---- reader requests (StoreRecords.cpp) ----
    // Each takes `from.proofKey` in the same round trip as its reads, and throws
    // ProofAlreadyUsed when it had been taken. The record calls write one ledger record
    // whether they accept or refuse; they throw StorageError only when nothing at all
    // could be stored, and RecordIdConflict when `from.recordId` was used before for
    // another request. A record with a record id needs `answer`, which is kept with it.
    std::optional<Fields> deviceByCode(const std::string& code, const RequestContext& from = {});
    std::optional<Fields> deviceById(const std::string& deviceId, const RequestContext& from = {});
    std::optional<Card> card(const std::string& number, const RequestContext& from = {});
    std::optional<std::string> staffIdOfCard(const std::string& card, const RequestContext& from = {});
    bool staffPermitted(const std::string& staffId, const std::string& deviceId, const std::string& accessId,
                        const RequestContext& from = {});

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

    // Readies the store for a server with `threads` request threads: opens their
    // database connections and, on SQLite, the nonce log. False when another process
    // holds that log (a second server on this file): look-ups then take their nonces in
    // the synced commit, and neither server sees the nonces of the other's look-ups.
    bool prepareForReaders(int threads);

    // The key of the device with this code; nullopt when there is no such device or it
    // has no secret yet.
    std::optional<DeviceKey> deviceKey(const std::string& code);
    // Whether the device with this id has a secret (its requests then need a proof).
    bool deviceHasSecret(const std::string& deviceId);
    std::vector<RefusalCount> refusals();

    // Forgets the answers kept under record ids stored before this time (Unix seconds);
    // a repeat of such an id is then applied as new. Returns how many were forgotten.
    std::int64_t pruneRecordIds(std::int64_t beforeUnixSeconds);

    // ---- operator commands (StoreCommands.cpp) ----
    // Each is one transaction: it throws InputError, with nothing changed, for any bad or
    // conflicting input. Changes of money and e-tickets are ledger records ("adjust")
    // naming why, so that the check can always add every card up.
    void importSeed(const SeedData& seed);
    void addCard(const Card& card);
    void setCard(const std::string& number, const CardChanges& changes);
    // Adds `amountCents` (negative: takes away) to the balance of an existing card within
    // one transaction, as a play takes from it, so a play recorded meanwhile is never
    // lost. The balance must stay within 0.00..9999999.99. Returns the new balance.
    std::int64_t topUpCard(const std::string& number, std::int64_t amountCents,
                           const std::string& reason = "card add --amount", const std::string& note = {});
    // Switches a card off (not live: its plays are refused) or on.
    void setCardLive(const std::string& number, bool live, const std::string& reason, const std::string& note = {});
    std::vector<Card> cards();
    void addDevice(const Fields& fields);
    void setDevice(const std::string& deviceId, const Fields& changes);
    std::vector<Fields> devices();
    // Creates or replaces the secret of the device with this code and returns it; the
    // only time it is shown. Throws InputError for an unknown code.
    std::string rotateDeviceSecret(const std::string& code);
    void addStaff(const StaffCard& staff);
    void setStaff(const std::string& card, const std::optional<std::string>& staffId,
                  const std::optional<StaffAccess>& access);
    std::vector<StaffCard> staff();

    std::vector<LedgerRecord> ledger(std::int64_t afterId = 0);
    std::int64_t lastLedgerId();
    // Every card's balance and e-tickets against the sum of its accepted ledger records,
    // read in one snapshot. Empty when they agree; otherwise one line per discrepancy.
    std::vector<std::string> checkLedger();

    // ---- moving a site (StoreMove.cpp) ----
    // Moves a site's records from `source` into this database in one transaction: its
    // devices (with their secrets), cards, staff cards, their ledger history and the
    // answers kept under record ids, all read from one snapshot of the source (on
    // PostgreSQL a REPEATABLE READ transaction). A device, card or staff card that
    // already exists here with the same values is left as it is, and its ledger records
    // are not copied again; with other values, the whole move is refused (InputError) and
    // nothing changes. A source whose ledger does not add up in that snapshot is refused
    // too.
    struct Migration {
        int devicesAdded = 0, devicesAlreadyThere = 0;
        int cardsAdded = 0, cardsAlreadyThere = 0;
        int staffAdded = 0, staffAlreadyThere = 0;
        std::int64_t ledgerRecords = 0;
        std::int64_t recordIds = 0;
    };
    Migration migrateFrom(Store& source);

    Engine::GroupState groupState() const { return engine_.groupState(); }

private:
    // One reader record (see Engine::inRecord): a repeated record id gets its kept answer;
    // otherwise `decide` queues the reads it needs and returns what checks and applies the
    // record (filling `outcome`, queueing its changes); then its ledger row, accepted or
    // refused, and its answer kept under its record id. A record that throws leaves
    // nothing behind.
    template <typename O, typename Decide>
    O inRecord(LedgerRecord record, const RequestContext& from, const AnswerFor<O>& answer, Decide decide);
    // Queues the taking of `from`'s proof; null when there is none to take.
    Statement* takeProof(Flight& flight, const RequestContext& from);
    // SQLite: the log of look-ups' proof nonces, opened at the first one; null on
    // PostgreSQL and when another process holds it.
    NonceLog* lookUpNonces();
    // A look-up with its proof taken: `queue` adds the reads to a flight and returns what
    // reads their rows once it has been sent.
    template <typename Queue>
    void lookUp(const RequestContext& from, Queue queue);
    // Adds or changes a staff card with its access (the move between databases adds
    // them as an operator would).
    static void writeStaff(DbConnection& db, const std::string& card, const std::optional<std::string>& staffId,
                           const std::optional<StaffAccess>& access, bool mustBeNew, bool mustExist);

    Options options_;
    Engine engine_;
    std::atomic<std::uint64_t> proofsTaken_{0};  // to forget old proof nonces now and then
    struct CachedKey {
        std::optional<DeviceKey> key;
        std::int64_t readAt = 0;
    };
    std::mutex keysMutex_;                         // guards keys_
    std::map<std::string, CachedKey> keys_;        // device code -> key, as last read
    std::mutex nonceLogMutex_;                     // guards nonceLogTried_, nonceLog_ while opening
    bool nonceLogTried_ = false;
    std::unique_ptr<NonceLog> nonceLog_;
};

}  // namespace pellindrow::bo
