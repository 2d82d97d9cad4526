/*
 * Appends ledger records, reads them back, checks card totals against them and prints them as text
 * lines. One column list ties the parts together: the insert takes its columns from it, the
 * listing query selects it, and both the binding of parameters and the reading of rows rely on its
 * order. An append either joins a flight or runs at once, with the same SQL and the same binding.
 * The check sums accepted records per card and compares the result with the totals stored in the
 * cards table.
 */
#include "backoffice_server/Ledger.h"

#include "backoffice_server/Money.h"
#include "backoffice_server/Schema.h"

#include <sstream>
#include <string_view>

namespace pellindrow::bo {

// The positions matter: readLedgerRow reads by index and bindAppend binds by number. Parameter ?n
// is the column at zero-based index n, since id, at index 0, is not written; amount_cents is index
// 7 and ?7. A column added here needs a change in both functions and in the placeholders of
// appendSql.
const char* const kLedgerColumns =
    "id, at, kind, outcome, reason, card, device_id, amount_cents, quantity, etickets, balance_cents, staff_card,"
    " function, nofreeplays, location_id, version, client, note";

namespace {

// An append writes every column but the id, in the same order, with the time given or
// the database's now.
std::string appendSql(Dialect dialect)
{
    // Cutting off the leading "id, " leaves 17 columns for ?1 to ?17, so id must stay first in the
    // list. In the insert, NULLIF turns an empty time into NULL, which COALESCE then replaces with
    // the current time.
    const std::string columns = std::string(kLedgerColumns).substr(std::string_view("id, ").size());
    return inDialect("INSERT INTO ledger(" + columns +
                         ") VALUES (COALESCE(NULLIF(?1, ''), {NOW}), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                         " ?13, ?14, ?15, ?16, ?17)",
                     dialect);
}

// Both texts are built once, on the first call, and live until the program ends, so the returned
// reference stays valid for statements prepared later.
const std::string& appendSqlFor(Dialect dialect)
{
    static const std::string sqlite = appendSql(Dialect::SQLite);
    static const std::string postgres = appendSql(Dialect::PostgreSQL);
    return dialect == Dialect::SQLite ? sqlite : postgres;
}

// The time comes from `at` alone; r.id and r.at are ignored, so copying a record with its original
// time means passing that time separately.
void bindAppend(Statement& insert, const LedgerRecord& r, const std::string& at)
{
    insert.bind(1, at).bind(2, r.kind).bind(3, r.outcome).bind(4, r.reason).bind(5, r.card).bind(6, r.deviceId);
    insert.bind(7, r.amountCents).bind(8, r.quantity).bind(9, r.etickets).bind(10, r.balanceCents);
    insert.bind(11, r.staffCard).bind(12, r.function).bind(13, r.nofreeplays).bind(14, r.locationId);
    insert.bind(15, r.version).bind(16, r.client).bind(17, r.note);
}

}  // namespace

LedgerRecord readLedgerRow(const Statement& q)
{
    LedgerRecord r;
    r.id = q.integer(0);
    r.at = q.text(1);
    r.kind = q.text(2);
    r.outcome = q.text(3);
    r.reason = q.text(4);
    r.card = q.text(5);
    r.deviceId = q.text(6);
    // Kept optional so that a value that was not recorded stays distinct from a recorded zero.
    r.amountCents = q.optionalInteger(7);
    r.quantity = q.optionalInteger(8);
    r.etickets = q.optionalInteger(9);
    r.balanceCents = q.optionalInteger(10);
    r.staffCard = q.text(11);
    r.function = q.text(12);
    r.nofreeplays = q.optionalInteger(13);
    r.locationId = q.text(14);
    r.version = q.text(15);
    r.client = q.text(16);
    r.note = q.text(17);
    return r;
}

void appendLedger(Flight& flight, const LedgerRecord& record, const std::string& at)
{
    // The statement belongs to the flight and is only bound here, not run.
    Statement& insert = flight.add(appendSqlFor(flight.connection().dialect()));
    bindAppend(insert, record, at);
}

void appendLedger(DbConnection& db, const LedgerRecord& record, const std::string& at)
{
    Statement insert(db, appendSqlFor(db.dialect()));
    bindAppend(insert, record, at);
    insert.run();
}

std::vector<LedgerRecord> ledgerAfter(DbConnection& db, std::int64_t afterId)
{
    // Ids order the result, not times, so a caller can go on from the last id it has seen.
    Statement query(db, std::string("SELECT ") + kLedgerColumns + " FROM ledger WHERE id > ?1 ORDER BY id");
    query.bind(1, afterId);
    std::vector<LedgerRecord> result;
    while (query.step())
        result.push_back(readLedgerRow(query));
    return result;
}

std::int64_t lastLedgerId(DbConnection& db)
{
    // An aggregate without GROUP BY gives one row even for an empty table; COALESCE turns its NULL
    // into 0, so the single step has a row to read.
    Statement query(db, "SELECT COALESCE(MAX(id), 0) FROM ledger");
    query.step();
    return query.integer(0);
}

std::vector<std::string> checkLedger(DbConnection& db)
{
    std::vector<std::string> problems;
    // Play amounts are stored as positive charges and so are subtracted, while adjustments carry
    // their own sign: an adjustment of 1000 and a play of 250 must leave 750. SUM skips NULL, so
    // an adjustment without an amount does not disturb the balance, and the outer COALESCE gives 0
    // for a card with no matching records.
    Statement query(db,
                    "SELECT c.number, c.balance_cents, c.etickets,"
                    " COALESCE((SELECT SUM(CASE l.kind WHEN 'play' THEN -l.amount_cents ELSE l.amount_cents END)"
                    "   FROM ledger l WHERE l.card = c.number AND l.outcome = 'accepted'"
                    "   AND l.kind IN ('play', 'adjust')), 0),"
                    " COALESCE((SELECT SUM(l.etickets) FROM ledger l WHERE l.card = c.number"
                    "   AND l.outcome = 'accepted' AND l.kind IN ('eticket', 'adjust')), 0)"
                    " FROM cards c ORDER BY c.number");
    while (query.step()) {
        const std::string number = query.text(0);
        if (query.integer(1) != query.integer(3))
            problems.push_back("card " + number + ": balance " + formatCents(query.integer(1)) + " but the ledger gives " +
                               formatCents(query.integer(3)));
        if (query.integer(2) != query.integer(4))
            problems.push_back("card " + number + ": " + std::to_string(query.integer(2)) +
                               " e-tickets but the ledger gives " + std::to_string(query.integer(4)));
    }
    // The query above starts from the cards table and cannot see records whose card is missing
    // there, so those are looked for separately.
    Statement orphans(db,
                      "SELECT DISTINCT card FROM ledger WHERE outcome = 'accepted' AND kind IN ('play', 'eticket', 'adjust')"
                      " AND card NOT IN (SELECT number FROM cards)");
    while (orphans.step())
        problems.push_back("card " + orphans.text(0) + ": accepted ledger records but no such card");
    return problems;
}

std::string quoteValue(const std::string& value)
{
    // A backslash alone does not force quotes, so a\b prints unchanged; it is doubled only inside
    // a quoted value.
    if (!value.empty() && value.find_first_of(" =\"") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string formatLedgerLine(const LedgerRecord& r)
{
    std::ostringstream line;
    line << '#' << r.id << ' ' << r.at << ' ' << r.kind << ' ' << r.outcome;
    // Empty text is left out altogether, so a missing key in the line means an empty field.
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty())
            line << ' ' << key << '=' << quoteValue(value);
    };
    // Tests for presence, not for zero: a recorded 0 prints as 0.00, an absent amount prints
    // nothing.
    auto money = [&](const char* key, const std::optional<std::int64_t>& cents) {
        if (cents)
            line << ' ' << key << '=' << formatCents(*cents);
    };
    auto count = [&](const char* key, const std::optional<std::int64_t>& value) {
        if (value)
            line << ' ' << key << '=' << *value;
    };
    text("card", r.card);
    text("device_id", r.deviceId);
    money("amount", r.amountCents);
    count("quantity", r.quantity);
    count("etickets", r.etickets);
    money("balance", r.balanceCents);
    text("staffcardnum", r.staffCard);
    text("function", r.function);
    count("nofreeplays", r.nofreeplays);
    text("location_id", r.locationId);
    text("version", r.version);
    text("reason", r.reason);
    text("client", r.client);
    text("note", r.note);
    return line.str();
}

}  // namespace pellindrow::bo
