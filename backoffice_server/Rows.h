#pragma once
// The rows every part of the store reads: devices with their configuration, cards, and
// staff cards with their access. Reads may be queued in a flight (addCardRead, then
// cardIn once it has been sent) or run at once.

#include "backoffice_server/Database.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellindrow::bo {

// Tag name -> value. A device holds "code", every configuration tag and "version".
using Fields = std::map<std::string, std::string>;

// The configuration reply's tags in the order the reader reads them.
const std::vector<std::string>& configurationTags();
// The value a new device gets for a tag the operator did not give.
const Fields& deviceDefaults();
// Every column of a device but its secret, in table order; the names come from this
// list only, never from input, so they may be written into SQL text.
const std::vector<std::string>& deviceColumns();

struct Card {
    std::string number;
    std::int64_t balanceCents = 0;
    std::int64_t etickets = 0;
    bool disableETicket = false;
    bool liveCard = true;
    bool operator==(const Card&) const = default;
};

// device id (or "*" for every device) -> access ids ("1" administrator, "2" employee)
using StaffAccess = std::map<std::string, std::set<std::string>>;

struct StaffCard {
    std::string card;
    std::string staffId;
    StaffAccess access;
    bool operator==(const StaffCard&) const = default;
};

// Every column of a card, in the order cardRow reads them.
extern const char* const kCardColumns;
// The card in the current row of a query that selected kCardColumns first.
Card cardRow(const Statement& query);

// One card; `lock`: the transaction goes on to change it, so on a database server the
// row is locked until the commit (see forUpdate).
std::optional<Card> readCard(DbConnection& db, const std::string& number, bool lock = false);
Statement& addCardRead(Flight& flight, const std::string& number, bool lock = false);
std::optional<Card> cardIn(Statement& read);

// The device whose `keyColumn` ("device_id" or "code") is `key`.
std::optional<Fields> readDevice(DbConnection& db, const char* keyColumn, const std::string& key, bool lock = false);
Statement& addDeviceRead(Flight& flight, const char* keyColumn, const std::string& key);
std::optional<Fields> deviceIn(Statement& read);
bool deviceExists(DbConnection& db, const std::string& deviceId);

// The levels a staff card holds at a device, from its own entry and from "*".
std::set<std::string> staffLevels(DbConnection& db, const std::string& staffCard, const std::string& deviceId);
bool staffCardExists(DbConnection& db, const std::string& staffCard);
StaffAccess staffAccess(DbConnection& db, const std::string& staffCard);

// UTC as the tables store it, e.g. 2024-05-01T12:00:00.000Z.
std::string utcText(std::int64_t unixSeconds);

}  // namespace pellindrow::bo
