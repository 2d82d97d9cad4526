/*
 * Builds the queries for cards, devices and staff access and turns their rows into values. Card
 * and device reads come in two forms that share the SQL and the row conversion: one runs at once,
 * the other is queued in a flight and converted after the flight has been sent. The column lists
 * determine both what is selected and the index each value is read from, so the two must change
 * together.
 */
#include "backoffice_server/Rows.h"

#include <ctime>

namespace pellindrow::bo {

// cardRow reads these by position, so the order is fixed.
const char* const kCardColumns = "number, balance_cents, etickets, disableeticket, livecard";

namespace {

// FOR UPDATE is added only for PostgreSQL, as SQLite has no such clause; there `lock` changes
// nothing.
std::string cardQuery(bool lock, Dialect dialect)
{
    return std::string("SELECT ") + kCardColumns + " FROM cards WHERE number = ?1" +
           (lock && dialect == Dialect::PostgreSQL ? " FOR UPDATE" : "");
}

// `keyColumn` goes into the SQL text as it is, so it must be a fixed column name from the code,
// never input. The key itself is bound as ?1.
std::string deviceQuery(const char* keyColumn, bool lock, Dialect dialect)
{
    std::string sql = "SELECT ";
    const auto& columns = deviceColumns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", " : "") + columns[i];
    return sql + " FROM devices WHERE " + keyColumn + " = ?1" +
           (lock && dialect == Dialect::PostgreSQL ? " FOR UPDATE" : "");
}

}  // namespace

// The order counts twice: for the reply and, through deviceColumns, for the columns of every
// device query.
const std::vector<std::string>& configurationTags()
{
    static const std::vector<std::string> tags{
        "ticketspeed",  "device_id",        "location_id", "description",     "price1_1",
        "price2_1",     "price3_1",         "price4_1",    "lockout_seconds", "gameclassification",
        "coinpulses",   "coinspeed",        "coinreverse", "freeplay",        "screenorientation",
        "randompayout", "swipemultiplier",  "outoforder",  "activeblinkcolorclass",
        "swipetocollect", "eachticketworth", "pricecode"};
    return tags;
}

// Holds no device_id, because there is no sensible default for the key that tells devices apart.
const Fields& deviceDefaults()
{
    static const Fields defaults{
        {"code", ""},
        {"ticketspeed", "1"},
        {"location_id", "0"},
        {"description", "Unknown"},
        {"price1_1", "1.00"},
        {"price2_1", "1.00"},
        {"price3_1", "1.00"},
        {"price4_1", "1.00"},
        {"lockout_seconds", "0"},
        {"gameclassification", "1"},
        {"coinpulses", "4"},
        {"coinspeed", "0"},
        {"coinreverse", "0"},
        {"freeplay", "0"},
        {"screenorientation", "Normal"},
        {"randompayout", "0"},
        {"swipemultiplier", "0"},
        {"outoforder", "0"},
        {"activeblinkcolorclass", ""},
        {"swipetocollect", "0"},
        {"eachticketworth", "1"},
        {"pricecode", "11"},
        {"version", ""},
        {"max_etickets", "5000"},
    };
    return defaults;
}

const std::vector<std::string>& deviceColumns()
{
    // Puts device_id and code first, then the tags, then version and max_etickets. device_id is
    // also a tag and is skipped in the loop, as it would otherwise be selected twice.
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> c{"device_id", "code"};
        for (const auto& tag : configurationTags())
            if (tag != "device_id")
                c.push_back(tag);
        c.push_back("version");
        c.push_back("max_etickets");
        return c;
    }();
    return columns;
}

std::optional<Card> readCard(DbConnection& db, const std::string& number, bool lock)
{
    Statement query(db, cardQuery(lock, db.dialect()));
    query.bind(1, number);
    return cardIn(query);
}

// The returned statement is owned by the flight and has no row to read until the flight is sent;
// pass it to cardIn after that.
Statement& addCardRead(Flight& flight, const std::string& number, bool lock)
{
    return flight.add(cardQuery(lock, flight.connection().dialect())).bind(1, number);
}

Card cardRow(const Statement& q)
{
    // The two flags are stored as integers, and anything but zero counts as true.
    return Card{q.text(0), q.integer(1), q.integer(2), q.integer(3) != 0, q.integer(4) != 0};
}

// Takes one step itself, so the statement must not have been stepped before; no row means no such
// card.
std::optional<Card> cardIn(Statement& q)
{
    if (!q.step())
        return std::nullopt;
    return cardRow(q);
}

std::optional<Fields> readDevice(DbConnection& db, const char* keyColumn, const std::string& key, bool lock)
{
    Statement query(db, deviceQuery(keyColumn, lock, db.dialect()));
    query.bind(1, key);
    return deviceIn(query);
}

Statement& addDeviceRead(Flight& flight, const char* keyColumn, const std::string& key)
{
    // Queued device reads never lock the row; a transaction that needs the lock uses readDevice.
    return flight.add(deviceQuery(keyColumn, false, flight.connection().dialect())).bind(1, key);
}

std::optional<Fields> deviceIn(Statement& q)
{
    if (!q.step())
        return std::nullopt;
    Fields fields;
    const auto& columns = deviceColumns();
    // Index i matches because deviceQuery selects the same list in the same order.
    for (std::size_t i = 0; i < columns.size(); ++i)
        fields[columns[i]] = q.text(static_cast<int>(i));
    return fields;
}

bool deviceExists(DbConnection& db, const std::string& deviceId)
{
    Statement query(db, "SELECT 1 FROM devices WHERE device_id = ?1");
    query.bind(1, deviceId);
    return query.step();
}

std::set<std::string> staffLevels(DbConnection& db, const std::string& staffCard, const std::string& deviceId)
{
    // Entries for the device and for "*" add up rather than override each other. A level granted
    // by both appears once in the set, and no entry at all gives an empty set.
    Statement access(db, "SELECT access_id FROM staff_access WHERE card = ?1 AND device_id IN (?2, '*')");
    access.bind(1, staffCard).bind(2, deviceId);
    std::set<std::string> levels;
    while (access.step())
        levels.insert(access.text(0));
    return levels;
}

// Looks in staff, not staff_access, so a card that exists but has no access is still found.
bool staffCardExists(DbConnection& db, const std::string& staffCard)
{
    Statement find(db, "SELECT 1 FROM staff WHERE card = ?1");
    find.bind(1, staffCard);
    return find.step();
}

// The result is empty both for an unknown card and for one without access; staffCardExists tells
// them apart.
StaffAccess staffAccess(DbConnection& db, const std::string& card)
{
    Statement access(db, "SELECT device_id, access_id FROM staff_access WHERE card = ?1");
    access.bind(1, card);
    StaffAccess result;
    while (access.step())
        result[access.text(0)].insert(access.text(1));
    return result;
}

// The input has whole seconds, so the milliseconds are always written as 000, which keeps the
// format the same as other stored times: 0 gives 1970-01-01T00:00:00.000Z.
std::string utcText(std::int64_t unixSeconds)
{
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // gmtime_r fills the local struct, unlike gmtime, whose shared buffer another thread could
    // overwrite.
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

}  // namespace pellindrow::bo
