// The reader's side of the store: look-ups, and the records that change cards and devices
// (plays, e-ticket credits, courtesy plays, staff actions, version reports), each with its
// kept answer and the taking of its device proof.
//
// On PostgreSQL a look-up is one round trip (the proof taken and the rows read together)
// and a record two: its reads with the row lock and the proof, then its changes with the
// commit. The rules stay here, in one place for both databases.

#include "backoffice_server/Store.h"

#include "backoffice_server/Money.h"

#include <algorithm>
#include <stdexcept>

namespace pellindrow::bo {

namespace {

// A refusal for a card or device the back office does not know: only counted.
bool isStrangerRefusal(const std::string& reason)
{
    return reason == "unknown card" || reason == "unknown device" || reason == "unknown staff card";
}

void countRefusal(Flight& writes, const LedgerRecord& r, const std::string& hour)
{
    writes
        .add("INSERT INTO refusals(hour, client, kind, reason, count)"
             " VALUES (?4, ?1, ?2, ?3, 1)"
             " ON CONFLICT(hour, client, kind, reason) DO UPDATE SET count = refusals.count + 1")
        .bind(1, r.client)
        .bind(2, r.kind)
        .bind(3, r.reason)
        .bind(4, hour);
}

// Records a reader request's outcome: a ledger record, or a count for strangers.
void recordOutcome(Flight& writes, LedgerRecord& record, const Outcome& outcome, const RequestContext& from,
                   std::int64_t now)
{
    record.outcome = outcome.accepted ? "accepted" : "refused";
    record.reason = outcome.reason;
    record.client = from.client;
    record.note = from.note;
    if (!outcome.accepted && isStrangerRefusal(outcome.reason))
        countRefusal(writes, record, utcText(now).substr(0, 13));
    else
        appendLedger(writes, record);
}

void keepAnswer(Flight& writes, const RequestContext& from, const ScriptReply& reply, const std::string& at)
{
    writes.add("INSERT INTO record_ids(id, request, http_status, body, at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, from.recordId)
        .bind(2, from.request)
        .bind(3, std::int64_t{reply.httpStatus})
        .bind(4, reply.body)
        .bind(5, at);
}

Statement& addExists(Flight& reads, const char* sql, const std::string& key)
{
    return reads.add(sql).bind(1, key);
}

Statement& addStaffLevels(Flight& reads, const std::string& staffCard, const std::string& deviceId)
{
    return reads.add("SELECT access_id FROM staff_access WHERE card = ?1 AND device_id IN (?2, '*')")
        .bind(1, staffCard)
        .bind(2, deviceId);
}

std::set<std::string> levelsIn(Statement& read)
{
    std::set<std::string> levels;
    while (read.step())
        levels.insert(read.text(0));
    return levels;
}

void requireUnused(Statement* proof)
{
    if (proof && !proof->step())
        throw ProofAlreadyUsed("device proof already used");
}

}  // namespace

Store::Store(std::string path, Options options)
    : options_(options), engine_(std::move(path), Engine::Options{options.busyTimeoutMs, options.clock})
{
}

Store::~Store() = default;

Statement* Store::takeProof(Flight& flight, const RequestContext& from)
{
    if (from.proofKey.empty())
        return nullptr;
    // The key is the primary key, so of two servers offered the same proof at the same
    // moment exactly one inserts it (the other waits for its commit, then finds it).
    Statement& take = flight.add("INSERT INTO proof_nonces(key, stamp) VALUES (?1, ?2) ON CONFLICT DO NOTHING RETURNING 1")
                          .bind(1, from.proofKey)
                          .bind(2, from.proofStamp);
    if (++proofsTaken_ % 4096 == 0)
        flight.add("DELETE FROM proof_nonces WHERE stamp < ?1").bind(1, from.forgetProofsBefore);
    return &take;
}

// ---- look-ups ------------------------------------------------------------------------------

NonceLog* Store::lookUpNonces()
{
    if (engine_.dialect() != Dialect::SQLite)
        return nullptr;
    std::lock_guard lock(nonceLogMutex_);
    if (!nonceLogTried_) {
        // The nonces kept in the file (records', and look-ups' stamped far ahead) are
        // read back too, so that a look-up replayed after a restart meets them.
        std::vector<std::pair<std::string, std::int64_t>> kept;
        const std::int64_t now = engine_.now();
        engine_.withConnection([&](DbConnection& db) {
            Statement read(db, "SELECT key, stamp FROM proof_nonces WHERE stamp >= ?1");
            read.bind(1, now - 3600);
            while (read.step())
                kept.emplace_back(read.text(0), read.integer(1));
        });
        nonceLog_ = NonceLog::open(engine_.address(), now,
                                   options_.bootId.empty() ? NonceLog::systemBootId() : options_.bootId, kept);
        nonceLogTried_ = true;
    }
    return nonceLog_.get();
}

bool Store::prepareForReaders(int threads)
{
    // Each request thread holds a connection while it works; the dashboard's workers and
    // housekeeping take a few more when they need them.
    engine_.openConnections(static_cast<std::size_t>(std::max(threads, 1)));
    return engine_.dialect() != Dialect::SQLite || lookUpNonces() != nullptr;
}

// PostgreSQL: the proof is taken and the rows read in one round trip. SQLite: a look-up's
// proof goes to the nonce log, and the rows are read beside the grouped commit, never
// behind it; without the log (another process holds it), or for a stamp further ahead
// than the log takes, the proof joins the grouped commit of reader records, and the
// look-up is answered once it is on disk.
template <typename Queue>
void Store::lookUp(const RequestContext& from, Queue queue)
{
    auto readWith = [&](bool withProof) {
        Engine::Lease db(engine_);
        Flight flight(db);
        Statement* proof = withProof ? takeProof(flight, from) : nullptr;
        auto read = queue(flight);
        flight.send();
        requireUnused(proof);
        read();
    };
    if (from.proofKey.empty() || engine_.dialect() == Dialect::PostgreSQL) {
        readWith(true);
        return;
    }
    bool synced = true;
    if (NonceLog* log = lookUpNonces()) {
        const std::int64_t now = engine_.now();
        synced = from.proofStamp > now + NonceLog::kAheadSeconds ||
                 from.proofKey.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
        switch (log->take(from.proofKey, from.proofStamp, from.forgetProofsBefore, now, !synced)) {
        case NonceLog::Verdict::First:
            break;
        case NonceLog::Verdict::Again:
            throw ProofAlreadyUsed("device proof already used");
        case NonceLog::Verdict::Expired:
            throw ProofAlreadyUsed("device proof expired");
        case NonceLog::Verdict::BeforeRestart:
            // After a power cut the last nonces taken may be lost: nothing stamped before
            // the restart can be told from a replay. The reader's next request passes.
            throw ProofAlreadyUsed("device proof signed before the back office restarted");
        }
        if (!synced) {
            readWith(false);
            return;
        }
    }
    engine_.inRecord([&](DbConnection&, Flight& reads, Flight&) {
        Statement* proof = takeProof(reads, from);
        auto read = queue(reads);
        reads.send();
        requireUnused(proof);
        read();
    });
}

std::optional<Fields> Store::deviceByCode(const std::string& code, const RequestContext& from)
{
    std::optional<Fields> device;
    lookUp(from, [&](Flight& flight) {
        Statement& read = addDeviceRead(flight, "code", code);
        return [&] { device = deviceIn(read); };
    });
    return device;
}

std::optional<Fields> Store::deviceById(const std::string& deviceId, const RequestContext& from)
{
    std::optional<Fields> device;
    lookUp(from, [&](Flight& flight) {
        Statement& read = addDeviceRead(flight, "device_id", deviceId);
        return [&] { device = deviceIn(read); };
    });
    return device;
}

std::optional<Card> Store::card(const std::string& number, const RequestContext& from)
{
    std::optional<Card> card;
    lookUp(from, [&](Flight& flight) {
        Statement& read = addCardRead(flight, number);
        return [&] { card = cardIn(read); };
    });
    return card;
}

std::optional<std::string> Store::staffIdOfCard(const std::string& card, const RequestContext& from)
{
    std::optional<std::string> staffId;
    lookUp(from, [&](Flight& flight) {
        Statement& read = flight.add("SELECT staff_id FROM staff WHERE card = ?1").bind(1, card);
        return [&] {
            if (read.step())
                staffId = read.text(0);
        };
    });
    return staffId;
}

bool Store::staffPermitted(const std::string& staffId, const std::string& deviceId, const std::string& accessId,
                           const RequestContext& from)
{
    bool permitted = false;
    lookUp(from, [&](Flight& flight) {
        Statement& read = flight
                              .add("SELECT 1 FROM staff JOIN staff_access ON staff_access.card = staff.card"
                                   " WHERE staff.staff_id = ?1 AND staff_access.device_id IN (?2, '*')"
                                   " AND staff_access.access_id = ?3")
                              .bind(1, staffId)
                              .bind(2, deviceId)
                              .bind(3, accessId);
        return [&] { permitted = read.step(); };
    });
    return permitted;
}

bool Store::deviceHasSecret(const std::string& deviceId)
{
    bool has = false;
    engine_.withConnection([&](DbConnection& db) {
        Statement query(db, "SELECT 1 FROM devices WHERE device_id = ?1 AND secret <> ''");
        query.bind(1, deviceId);
        has = query.step();
    });
    return has;
}

std::optional<DeviceKey> Store::deviceKey(const std::string& code)
{
    const std::int64_t now = engine_.now();
    if (options_.deviceKeySeconds > 0) {
        std::lock_guard lock(keysMutex_);
        const auto found = keys_.find(code);
        if (found != keys_.end() && now >= found->second.readAt && now < found->second.readAt + options_.deviceKeySeconds)
            return found->second.key;
    }
    std::optional<DeviceKey> key;
    engine_.withConnection([&](DbConnection& db) {
        Statement query(db, "SELECT device_id, secret FROM devices WHERE code = ?1 AND secret <> ''");
        query.bind(1, code);
        if (query.step())
            key = DeviceKey{query.text(0), query.text(1)};
    });
    // Only keys that exist are kept: a stranger's made-up codes must not fill the memory.
    if (key && options_.deviceKeySeconds > 0) {
        std::lock_guard lock(keysMutex_);
        if (keys_.size() > 10000)
            keys_.clear();
        keys_[code] = CachedKey{key, now};
    }
    return key;
}

std::vector<RefusalCount> Store::refusals()
{
    std::vector<RefusalCount> result;
    engine_.withConnection([&](DbConnection& db) {
        Statement query(db,
                        "SELECT hour, client, kind, reason, count FROM refusals ORDER BY hour, client, kind, reason");
        while (query.step())
            result.push_back({query.text(0), query.text(1), query.text(2), query.text(3), query.integer(4)});
    });
    return result;
}

std::int64_t Store::pruneRecordIds(std::int64_t beforeUnixSeconds)
{
    std::int64_t removed = 0;
    engine_.inPlainTransaction([&](DbConnection& db) {
        Statement prune(db, "DELETE FROM record_ids WHERE at < ?1");
        prune.bind(1, utcText(beforeUnixSeconds));
        prune.run();
        removed = db.changes();
    });
    return removed;
}

// ---- records -------------------------------------------------------------------------------

template <typename O, typename Decide>
O Store::inRecord(LedgerRecord record, const RequestContext& from, const AnswerFor<O>& answer, Decide decide)
{
    if (!from.recordId.empty() && !answer)
        throw std::logic_error("a record with a record id needs an answer to keep");
    O outcome;
    engine_.inRecord([&](DbConnection& db, Flight& reads, Flight& writes) {
        outcome = O{};
        Statement* proof = takeProof(reads, from);
        Statement* kept = from.recordId.empty()
                              ? nullptr
                              : &reads.add("SELECT request, http_status, body FROM record_ids WHERE id = ?1")
                                     .bind(1, from.recordId);
        auto apply = decide(reads);
        reads.send();
        requireUnused(proof);
        if (kept && kept->step()) {
            if (kept->text(0) != from.request)
                throw RecordIdConflict("record id already used for another request");
            outcome.answer = ScriptReply{static_cast<int>(kept->integer(1)), kept->text(2)};
            outcome.repeated = true;
            return;
        }
        LedgerRecord row = record;
        apply(db, row, outcome, writes);
        recordOutcome(writes, row, outcome, from, now());
        if (answer)
            outcome.answer = answer(outcome);
        if (!from.recordId.empty())
            keepAnswer(writes, from, *outcome.answer, utcText(now()));
    });
    return outcome;
}

PlayOutcome Store::recordPlay(const std::string& card, const std::string& deviceId, std::int64_t amountCents,
                              std::int64_t quantity, const RequestContext& from,
                              const AnswerFor<PlayOutcome>& answer)
{
    LedgerRecord play;
    play.kind = "play";
    play.card = card;
    play.deviceId = deviceId;
    play.amountCents = amountCents;
    play.quantity = quantity;
    return inRecord<PlayOutcome>(play, from, answer, [&](Flight& reads) {
        Statement& cardRead = addCardRead(reads, card, true);
        Statement& deviceRead = addDeviceRead(reads, "device_id", deviceId);
        return [&](DbConnection&, LedgerRecord& record, PlayOutcome& outcome, Flight& writes) {
            const auto current = cardIn(cardRead);
            const auto device = deviceIn(deviceRead);
            if (current)
                outcome.balanceCents = current->balanceCents;
            // A reader charges one of its prices; any other amount is not a play of this game.
            auto isPrice = [&] {
                for (const char* tag : {"price1_1", "price2_1", "price3_1", "price4_1"})
                    if (parseAmount(device->at(tag)) == amountCents)
                        return true;
                return false;
            };
            if (!device)
                outcome.reason = "unknown device";
            else if (!current)
                outcome.reason = "unknown card";
            else if (!current->liveCard)
                // A card the operator has switched off (lost, stolen, under dispute) pays
                // for nothing, even a play a reader held while it was offline.
                outcome.reason = "card is disabled";
            else if (!isPrice())
                outcome.reason = "amount is not one of the device's prices";
            else if (quantity != 1)
                // A play is one coin-up at one price: a reader always sends 1. Anything
                // else would be recorded as more plays than the amount paid for.
                outcome.reason = "quantity must be 1";
            else if (current->balanceCents < amountCents)
                outcome.reason = "insufficient balance";

            if (outcome.reason.empty()) {
                writes.add("UPDATE cards SET balance_cents = balance_cents - ?1 WHERE number = ?2")
                    .bind(1, amountCents)
                    .bind(2, card);
                outcome.accepted = true;
                outcome.balanceCents = current->balanceCents - amountCents;
                record.balanceCents = outcome.balanceCents;
            } else if (current) {
                record.balanceCents = current->balanceCents;
            }
        };
    });
}

CreditOutcome Store::creditETickets(const std::string& card, const std::string& deviceId, std::int64_t etickets,
                                    const RequestContext& from, const AnswerFor<CreditOutcome>& answer)
{
    LedgerRecord credit;
    credit.kind = "eticket";
    credit.card = card;
    credit.deviceId = deviceId;
    credit.etickets = etickets;
    return inRecord<CreditOutcome>(credit, from, answer, [&](Flight& reads) {
        Statement& cardRead = addCardRead(reads, card, true);
        Statement& deviceRead = addDeviceRead(reads, "device_id", deviceId);
        // What the card was credited within the hour, from every device. Read after the
        // card's row lock (in the same flight), so credits to one card add up in turn.
        Statement& thisHour = reads
                                  .add("SELECT COALESCE(SUM(etickets), 0) FROM ledger WHERE card = ?1"
                                       " AND kind = 'eticket' AND outcome = 'accepted' AND at >= ?2")
                                  .bind(1, card)
                                  .bind(2, utcText(now() - 3600));
        return [&](DbConnection&, LedgerRecord&, CreditOutcome& outcome, Flight& writes) {
            const auto current = cardIn(cardRead);
            const auto device = deviceIn(deviceRead);
            thisHour.step();
            const std::int64_t creditedThisHour = thisHour.integer(0);
            if (current)
                outcome.etickets = current->etickets;
            if (!device)
                outcome.reason = "unknown device";
            else if (!current)
                outcome.reason = "unknown card";
            else if (current->disableETicket)
                outcome.reason = "e-tickets are disabled for this card";
            else if (etickets > parseCount(device->at("max_etickets")).value_or(0))
                outcome.reason = "more e-tickets than this device may credit at once";
            else if (creditedThisHour + etickets > options_.cardETicketsPerHour)
                outcome.reason = "the card has reached its e-ticket limit for this hour";

            if (outcome.reason.empty()) {
                writes.add("UPDATE cards SET etickets = etickets + ?1 WHERE number = ?2").bind(1, etickets).bind(2, card);
                outcome.accepted = true;
                outcome.etickets = current->etickets + etickets;
            }
        };
    });
}

Outcome Store::recordCourtesy(const std::string& card, const std::string& deviceId, std::int64_t nofreeplays,
                              const std::string& staffCard, const RequestContext& from,
                              const AnswerFor<Outcome>& answer)
{
    LedgerRecord courtesy;
    courtesy.kind = "courtesy";
    courtesy.card = card;
    courtesy.deviceId = deviceId;
    courtesy.nofreeplays = nofreeplays;
    courtesy.staffCard = staffCard;
    return inRecord<Outcome>(courtesy, from, answer, [&](Flight& reads) {
        Statement& device = addExists(reads, "SELECT 1 FROM devices WHERE device_id = ?1", deviceId);
        Statement& staff = addExists(reads, "SELECT 1 FROM staff WHERE card = ?1", staffCard);
        Statement& customer = addExists(reads, "SELECT 1 FROM cards WHERE number = ?1", card);
        Statement& levels = addStaffLevels(reads, staffCard, deviceId);
        return [&](DbConnection&, LedgerRecord&, Outcome& outcome, Flight&) {
            // Made-up devices, staff cards and customer cards are guesses: counted, not
            // written (see recordOutcome).
            if (!device.step())
                outcome.reason = "unknown device";
            else if (!staff.step())
                outcome.reason = "unknown staff card";
            else if (!customer.step())
                outcome.reason = "unknown card";
            else if (levelsIn(levels).empty())
                outcome.reason = "staff card has no access at this device";
            outcome.accepted = outcome.reason.empty();
        };
    });
}

Outcome Store::recordStaffAction(const std::string& staffCard, const std::string& deviceId,
                                 const std::string& function, std::int64_t nofreeplays, const std::string& locationId,
                                 const RequestContext& from, const AnswerFor<Outcome>& answer)
{
    // The reader changes free play and out of order locally; the back office follows so
    // that the next device-status poll does not switch them back. Those four switch the
    // game for every customer and are the administrator's; free coin-ups are any staff's.
    struct Effect {
        const char* column;
        const char* value;
        const char* level;  // access id required; nullptr: any access at the device
    };
    static const std::map<std::string, Effect> effects{
        {"1", {nullptr, nullptr, nullptr}},  // free coin-ups granted: recorded only
        {"2", {"freeplay", "1", "1"}},       // free play on
        {"25", {"freeplay", "0", "1"}},      // free play off
        {"23", {"outoforder", "1", "1"}},    // out of order on
        {"24", {"outoforder", "0", "1"}},    // out of order off
    };
    LedgerRecord action;
    action.kind = "staff_action";
    action.deviceId = deviceId;
    action.staffCard = staffCard;
    action.function = function;
    action.nofreeplays = nofreeplays;
    action.locationId = locationId;
    return inRecord<Outcome>(action, from, answer, [&](Flight& reads) {
        Statement& device = addExists(reads, "SELECT 1 FROM devices WHERE device_id = ?1", deviceId);
        Statement& staff = addExists(reads, "SELECT 1 FROM staff WHERE card = ?1", staffCard);
        Statement& levelsRead = addStaffLevels(reads, staffCard, deviceId);
        return [&](DbConnection&, LedgerRecord&, Outcome& outcome, Flight& writes) {
            const auto effect = effects.find(function);
            if (!device.step()) {
                outcome.reason = "unknown device";
            } else if (!staff.step()) {
                outcome.reason = "unknown staff card";
            } else if (effect == effects.end()) {
                outcome.reason = "unknown function code";
            } else {
                const auto levels = levelsIn(levelsRead);
                if (levels.empty())
                    outcome.reason = "staff card has no access at this device";
                else if (effect->second.level && !levels.count(effect->second.level))
                    outcome.reason = "this function needs the administrator level";
            }
            if (!outcome.reason.empty())
                return;
            if (const char* column = effect->second.column)
                writes.add(std::string("UPDATE devices SET ") + column + " = ?1 WHERE device_id = ?2")
                    .bind(1, std::string(effect->second.value))
                    .bind(2, deviceId);
            outcome.accepted = true;
        };
    });
}

Outcome Store::recordVersion(const std::string& deviceId, const std::string& version, const RequestContext& from,
                             const AnswerFor<Outcome>& answer)
{
    LedgerRecord report;
    report.kind = "version";
    report.deviceId = deviceId;
    report.version = version;
    return inRecord<Outcome>(report, from, answer, [&](Flight& reads) {
        Statement& device = addExists(reads, "SELECT 1 FROM devices WHERE device_id = ?1", deviceId);
        return [&](DbConnection&, LedgerRecord&, Outcome& outcome, Flight& writes) {
            if (!device.step()) {
                outcome.reason = "unknown device";
                return;
            }
            writes.add("UPDATE devices SET version = ?1 WHERE device_id = ?2").bind(1, version).bind(2, deviceId);
            outcome.accepted = true;
        };
    });
}

}  // namespace pellindrow::bo
