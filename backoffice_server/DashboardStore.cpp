/*
 * Holds the dashboard's queries on operators, sessions, devices, cards and the ledger. Reads run
 * through the engine's withConnection and the writes made here through inTransaction, while card
 * changes are handed to the underlying store with a note naming the operator. Days arrive as
 * YYYY-MM-DD text and are turned into half-open ranges, from the start of one day up to but not
 * including the next, which are compared as text with the ledger's time column. Malformed days and
 * invalid operator data are reported by throwing InputError.
 */
#include "backoffice_server/DashboardStore.h"

#include "backoffice_server/Validation.h"

#include <ctime>

namespace pellindrow::bo {

namespace {

// Both days given and well-formed, or InputError; the second bound is the day after `toDay`.
std::pair<std::string, std::string> rangeOf(const std::string& fromDay, const std::string& toDay)
{
    const auto from = dayBounds(fromDay);
    const auto to = dayBounds(toDay);
    if (!from || !to)
        throw InputError("dates must be given as YYYY-MM-DD");
    return {from->first, to->second};
}

// Letters are compared as ASCII ranges, so the result does not depend on the locale, and an
// accented letter is refused.
bool isOperatorName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

// Uses gmtime_r, which fills a local struct, because plain gmtime shares one buffer between
// threads. The result has the same form that dayBounds accepts, so the two can be chained.
std::string utcDay(std::int64_t unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Returns the day and the day after it as text. A time that begins with the day's ten characters
// and goes on with the hour sorts at or after the first and before the second, so at >= first AND
// at < second selects the whole day.
std::optional<std::pair<std::string, std::string>> dayBounds(const std::string& day)
{
    // The shape is checked completely before any conversion, so the stoi calls below see nothing
    // but digits and cannot throw.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-')
        return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (day[i] < '0' || day[i] > '9')
            return std::nullopt;
    std::tm parts{};
    // struct tm counts years from 1900 and months from 0, so June is month 5. The limit of 70
    // below therefore refuses years before 1970.
    parts.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(day.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(day.substr(8, 2));
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_year < 70)
        return std::nullopt;
    const std::time_t start = timegm(&parts);
    // timegm carries 31 February into March: such a day does not exist.
    if (utcDay(start) != day)
        return std::nullopt;
    // A UTC day in Unix time is always 86400 seconds long, so this addition reaches the next date
    // across month and year ends too.
    return std::make_pair(day, utcDay(start + 86400));
}

// One row is enough to answer, so the query is stepped once and not counted. handle() asks on each
// request that passes the host check, so the dashboard turns on with the first account and needs
// no restart.
bool DashboardStore::anyOperator()
{
    bool any = false;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db, "SELECT 1 FROM operators");
        any = q.step();
    });
    return any;
}

// Stores passwordHash as given, so the caller must already have run the password through
// hashOperatorPassword. Name and role are checked before a transaction is opened.
void DashboardStore::addOperator(const OperatorAccount& account)
{
    if (!isOperatorName(account.name))
        throw InputError("an operator name is 1 to 64 letters, digits, '.', '_' or '-'");
    if (account.role != "manager" && account.role != "viewer")
        throw InputError("the role is manager or viewer");
    // Looking for the name and inserting it share one transaction, so the answer to the first
    // still holds when the second runs. An existing name is reported as an InputError with a
    // readable message.
    store_.engine().inTransaction([&](DbConnection& db) {
        Statement find(db, "SELECT 1 FROM operators WHERE name = ?1");
        find.bind(1, account.name);
        if (find.step())
            throw InputError("operator " + account.name + " already exists");
        Statement insert(db, "INSERT INTO operators(name, password_hash, role) VALUES (?1, ?2, ?3)");
        insert.bind(1, account.name).bind(2, account.passwordHash).bind(3, account.role);
        insert.run();
    });
}

bool DashboardStore::removeOperator(const std::string& name)
{
    bool removed = false;
    store_.engine().inTransaction([&](DbConnection& db) {
        // Its sessions go with it by name rather than by the foreign key's cascade, which
        // an SQLite connection honours only while foreign keys are switched on.
        Statement sessions(db, "DELETE FROM operator_sessions WHERE operator = ?1");
        sessions.bind(1, name);
        sessions.run();
        Statement account(db, "DELETE FROM operators WHERE name = ?1");
        account.bind(1, name);
        account.run();
        // The count refers to the latest statement, so it must be read right after the account's
        // deletion. After the session deletion it would count sessions instead. It is 0, and the
        // result false, when there was no such operator.
        removed = db.changes() == 1;
    });
    return removed;
}

// The name is matched exactly, and nullopt means there is no such account. The returned hash is
// meant for operatorPasswordMatches.
std::optional<OperatorAccount> DashboardStore::findOperator(const std::string& name)
{
    std::optional<OperatorAccount> found;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db, "SELECT name, password_hash, role FROM operators WHERE name = ?1");
        q.bind(1, name);
        if (q.step())
            found = OperatorAccount{q.text(0), q.text(1), q.text(2)};
    });
    return found;
}

// The role in the session is not stored. session() reads it from the operator's row at each
// lookup, so a row here cannot hold an outdated role.
void DashboardStore::addSession(const std::string& tokenHash, const OperatorSession& session)
{
    store_.engine().inTransaction([&](DbConnection& db) {
        Statement insert(db,
                     "INSERT INTO operator_sessions(token_hash, operator, csrf, started_at, expires_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind(1, tokenHash).bind(2, session.operatorName).bind(3, session.csrf);
        insert.bind(4, session.startedAt).bind(5, session.expiresAt);
        insert.run();
    });
}

// The join takes the role as it is now, so a changed role applies from the next request, and a
// session whose operator is gone is not found. A session is valid while expires_at is greater than
// now; at exactly that second it has ended, which matches the <= in dropExpiredSessions.
std::optional<OperatorSession> DashboardStore::session(const std::string& tokenHash, std::int64_t now)
{
    std::optional<OperatorSession> found;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db,
                "SELECT s.operator, o.role, s.csrf, s.started_at, s.expires_at FROM operator_sessions s"
                " JOIN operators o ON o.name = s.operator WHERE s.token_hash = ?1 AND s.expires_at > ?2");
        q.bind(1, tokenHash).bind(2, now);
        if (q.step())
            found = OperatorSession{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)};
    });
    return found;
}

// Sets the expiry as given, without comparing it with the old one or with the longest life;
// Dashboard::caller applies that cap. If the session has been removed meanwhile, no row matches
// and nothing is created.
void DashboardStore::extendSession(const std::string& tokenHash, std::int64_t expiresAt)
{
    store_.engine().inTransaction([&](DbConnection& db) {
        Statement update(db, "UPDATE operator_sessions SET expires_at = ?1 WHERE token_hash = ?2");
        update.bind(1, expiresAt).bind(2, tokenHash);
        update.run();
    });
}

// Ending a session that no longer exists deletes nothing and is not an error.
void DashboardStore::endSession(const std::string& tokenHash)
{
    store_.engine().inTransaction([&](DbConnection& db) {
        Statement remove(db, "DELETE FROM operator_sessions WHERE token_hash = ?1");
        remove.bind(1, tokenHash);
        remove.run();
    });
}

void DashboardStore::dropExpiredSessions(std::int64_t now)
{
    store_.engine().inTransaction([&](DbConnection& db) {
        Statement remove(db, "DELETE FROM operator_sessions WHERE expires_at <= ?1");
        remove.bind(1, now);
        remove.run();
    });
}

// Lists each device once, including those without ledger records, because the figures come from
// subqueries and not from a join that would drop or multiply rows. The last contact looks at the
// device's whole ledger, whatever the kind, outcome or day, while plays and tickets count accepted
// records within the given bounds.
std::vector<DeviceSummary> DashboardStore::devices(const std::string& dayStart, const std::string& dayEnd)
{
    std::vector<DeviceSummary> result;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db,
                "SELECT d.device_id, d.code, d.description, d.version, d.freeplay, d.outoforder,"
                " (SELECT MAX(l.at) FROM ledger l WHERE l.device_id = d.device_id),"
                " (SELECT COUNT(*) FROM ledger l WHERE l.device_id = d.device_id AND l.kind = 'play'"
                "   AND l.outcome = 'accepted' AND l.at >= ?1 AND l.at < ?2),"
                " (SELECT COALESCE(SUM(l.etickets), 0) FROM ledger l WHERE l.device_id = d.device_id"
                "   AND l.kind = 'eticket' AND l.outcome = 'accepted' AND l.at >= ?1 AND l.at < ?2)"
                " FROM devices d ORDER BY d.device_id");
        q.bind(1, dayStart).bind(2, dayEnd);
        while (q.step()) {
            DeviceSummary d;
            d.deviceId = q.text(0);
            d.code = q.text(1);
            d.description = q.text(2);
            d.version = q.text(3);
            // The two flags are compared as text: "1" is true, and any other content reads as
            // false.
            d.freePlay = q.text(4) == "1";
            d.outOfOrder = q.text(5) == "1";
            d.lastContact = q.text(6);
            d.playsToday = q.integer(7);
            d.ticketsToday = q.integer(8);
            result.push_back(std::move(d));
        }
    });
    return result;
}

std::optional<Card> DashboardStore::card(const std::string& number)
{
    std::optional<Card> found;
    store_.engine().withConnection([&](DbConnection& db) { found = readCard(db, number); });
    return found;
}

// Finds cards whose number contains the text anywhere. Empty text gives the pattern "%%", which
// matches any number, so the limit alone bounds the result.
std::vector<Card> DashboardStore::findCards(const std::string& text, std::int64_t limit)
{
    // The text is matched as it is: '%' and '_' in it are escaped, not wildcards.
    std::string pattern = "%";
    for (char c : text) {
        // The escape character must be escaped as well, or a '!' in the input would act on the
        // character after it. The text 5_0! becomes the pattern %5!_0!!%.
        if (c == '%' || c == '_' || c == '!')
            pattern += '!';
        pattern += c;
    }
    pattern += '%';
    std::vector<Card> result;
    store_.engine().withConnection([&](DbConnection& db) {
        // The fixed order decides which cards are kept when more match than the limit allows.
        // cardRow reads columns by position, so it must stay in step with kCardColumns.
        Statement q(db, std::string("SELECT ") + kCardColumns +
                            " FROM cards WHERE number LIKE ?1 ESCAPE '!' ORDER BY number LIMIT ?2");
        q.bind(1, pattern).bind(2, limit);
        while (q.step())
            result.push_back(cardRow(q));
    });
    return result;
}

// Returns the newest records first, at most filter.limit of them. The two days may be given
// separately, leaving the range open at the other end, and a day that is given but malformed
// throws instead of being ignored.
std::vector<LedgerRecord> DashboardStore::ledger(const LedgerFilter& filter)
{
    // Every condition is always present; an empty value switches it off, so the text of
    // the statement never depends on the input.
    std::string from, to;
    if (!filter.fromDay.empty()) {
        const auto bounds = dayBounds(filter.fromDay);
        if (!bounds)
            throw InputError("dates must be given as YYYY-MM-DD");
        from = bounds->first;
    }
    if (!filter.toDay.empty()) {
        const auto bounds = dayBounds(filter.toDay);
        if (!bounds)
            throw InputError("dates must be given as YYYY-MM-DD");
        // The last day is included by taking the start of the day after it as an exclusive bound:
        // with the 5th as toDay, records before the 6th match.
        to = bounds->second;
    }
    std::vector<LedgerRecord> result;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db, std::string("SELECT ") + kLedgerColumns +
                        " FROM ledger WHERE (?1 = '' OR device_id = ?1) AND (?2 = '' OR card = ?2)"
                        " AND (?3 = '' OR kind = ?3) AND (?4 = '' OR outcome = ?4)"
                        " AND (?5 = '' OR at >= ?5) AND (?6 = '' OR at < ?6)"
                        " ORDER BY id DESC LIMIT ?7");
        // Numbered parameters are bound once though each of the first six appears twice in the
        // statement, in the test for empty and in the comparison.
        q.bind(1, filter.deviceId).bind(2, filter.card).bind(3, filter.kind).bind(4, filter.outcome);
        q.bind(5, from).bind(6, to).bind(7, filter.limit);
        while (q.step())
            result.push_back(readLedgerRow(q));
    });
    return result;
}

// The amount is signed, so a negative one takes money off the card. The result is what the
// dashboard shows as the new balance.
std::int64_t DashboardStore::topUp(const std::string& card, std::int64_t amountCents, const std::string& operatorName)
{
    return store_.topUpCard(card, amountCents, "top-up by operator " + operatorName, "dashboard");
}

// The note differs with the direction, so enabling and disabling can be told apart by text, and it
// names the operator who did it.
void DashboardStore::setCardLive(const std::string& card, bool live, const std::string& operatorName)
{
    store_.setCardLive(card, live, std::string(live ? "card enabled" : "card disabled") + " by operator " + operatorName,
                       "dashboard");
}

// Gives one row per staff card, device, kind and function, with the number of accepted records,
// the free plays they gave and the time of the latest. Records without a free play count add
// nothing to the sum, and COALESCE turns a group made up of those into 0.
std::vector<StaffActionRow> DashboardStore::staffActions(const std::string& fromDay, const std::string& toDay)
{
    const auto [from, to] = rangeOf(fromDay, toDay);
    std::vector<StaffActionRow> result;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db,
                "SELECT staff_card, device_id, kind, function, COUNT(*), COALESCE(SUM(nofreeplays), 0), MAX(at)"
                " FROM ledger WHERE kind IN ('staff_action', 'courtesy') AND outcome = 'accepted'"
                " AND at >= ?1 AND at < ?2"
                " GROUP BY staff_card, device_id, kind, function ORDER BY staff_card, device_id, kind, function");
        q.bind(1, from).bind(2, to);
        while (q.step())
            result.push_back(
                StaffActionRow{q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5), q.text(6)});
    });
    return result;
}

// The first ten characters of the time are the day, so grouping by them gives one row per day and
// device. Days without refused plays have no row at all.
std::vector<RefusedDay> DashboardStore::refusedPlays(const std::string& fromDay, const std::string& toDay)
{
    const auto [from, to] = rangeOf(fromDay, toDay);
    std::vector<RefusedDay> result;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db,
                "SELECT SUBSTR(at, 1, 10), device_id, COUNT(*), COALESCE(SUM(amount_cents), 0) FROM ledger"
                " WHERE kind = 'play' AND outcome = 'refused' AND at >= ?1 AND at < ?2"
                " GROUP BY SUBSTR(at, 1, 10), device_id ORDER BY SUBSTR(at, 1, 10), device_id");
        q.bind(1, from).bind(2, to);
        while (q.step())
            result.push_back(RefusedDay{q.text(0), q.text(1), q.integer(2), q.integer(3)});
    });
    return result;
}

// Returns 24 entries, indexed by hour, whether or not anything happened in them. The query yields
// rows just for hours with accepted plays or tickets, and these are written into their places.
std::vector<HourCount> DashboardStore::hourly(const std::string& day)
{
    const auto bounds = dayBounds(day);
    if (!bounds)
        throw InputError("dates must be given as YYYY-MM-DD");
    std::vector<HourCount> result(24);
    for (int h = 0; h < 24; ++h)
        result[h].hour = h;
    store_.engine().withConnection([&](DbConnection& db) {
        Statement q(db,
                "SELECT SUBSTR(at, 12, 2),"
                " SUM(CASE WHEN kind = 'play' THEN 1 ELSE 0 END),"
                " SUM(CASE WHEN kind = 'eticket' THEN etickets ELSE 0 END)"
                " FROM ledger WHERE outcome = 'accepted' AND kind IN ('play', 'eticket') AND at >= ?1 AND at < ?2"
                " GROUP BY SUBSTR(at, 12, 2)");
        q.bind(1, bounds->first).bind(2, bounds->second);
        while (q.step()) {
            const std::string hour = q.text(0);
            // The hour is cut from stored text, so it is checked before it becomes an index. "17"
            // gives 1 * 10 + 7 = 17; the digit tests alone would let "24" to "29" through, which
            // the h < 24 test below keeps out of the vector.
            if (hour.size() != 2 || hour[0] < '0' || hour[0] > '2' || hour[1] < '0' || hour[1] > '9')
                continue;
            const int h = (hour[0] - '0') * 10 + (hour[1] - '0');
            if (h < 24) {
                result[h].plays = q.integer(1);
                result[h].tickets = q.integer(2);
            }
        }
    });
    return result;
}

}  // namespace pellindrow::bo
