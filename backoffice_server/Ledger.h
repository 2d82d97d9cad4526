#pragma once
// The ledger: one append-only record per movement of money or e-tickets and per reader or
// operator action. Its columns are listed here once; every query that reads whole records
// (the admin listing, the dashboard, the move between databases) selects them with
// kLedgerColumns and reads them with readLedgerRow, and every append writes them through
// appendLedger.

#include "backoffice_server/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellindrow::bo {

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

// Every column of a ledger record, id first, in the order readLedgerRow reads them.
extern const char* const kLedgerColumns;

// The record in the current row of a query that selected kLedgerColumns first.
LedgerRecord readLedgerRow(const Statement& query);

// Appends `record` (its id is numbered by the database). `at` empty: now. Queued in
// `flight` to go out with the others.
void appendLedger(Flight& flight, const LedgerRecord& record, const std::string& at = {});
void appendLedger(DbConnection& db, const LedgerRecord& record, const std::string& at = {});

// Records after `afterId`, oldest first.
std::vector<LedgerRecord> ledgerAfter(DbConnection& db, std::int64_t afterId);
std::int64_t lastLedgerId(DbConnection& db);

// Every card's balance and e-tickets against the sum of its accepted ledger records;
// empty when they agree, else one line per discrepancy. Run it inside a snapshot (see
// Engine::inSnapshot), so that a play committed meanwhile cannot show in one table only.
std::vector<std::string> checkLedger(DbConnection& db);

// A value as list and ledger lines print it: as is, or in double quotes (with '"' and
// '\\' escaped) when it is empty or holds a space, '=' or '"'.
std::string quoteValue(const std::string& value);

// One line per record: "#12 2024-...Z play accepted card=1001 device_id=11 amount=1.00 ..."
std::string formatLedgerLine(const LedgerRecord& record);

}  // namespace pellindrow::bo
