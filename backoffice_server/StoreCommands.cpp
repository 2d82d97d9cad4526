// The operator's side of the store: cards, top-ups, devices, staff cards and device
// secrets, from the admin commands and the dashboard alike. Each command is one
// transaction that checks all of its input first; changes of money and e-tickets are
// written to the ledger, so that every card can be added up against it.

#include "backoffice_server/Store.h"

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Validation.h"

#include <algorithm>

namespace pellindrow::bo {

namespace {

// In cents, so 999999999 is 9999999.99. Both ways of changing a balance here, setting it and
// topping it up, hold to this limit.
constexpr std::int64_t kMaxBalanceCents = 999999999;

// The length of 8 leaves exactly one character between "price" and "_1", so "price3_1" matches
// while "price_1" and "price12_1" do not.
bool isPriceTag(const std::string& tag) { return tag.size() == 8 && tag.starts_with("price") && tag.ends_with("_1"); }

// Checks one device value; throws InputError naming the device and the tag.
void checkDeviceValue(const std::string& device, const std::string& tag, const std::string& value)
{
    // Stays empty while the value is good; otherwise it holds the end of the sentence thrown
    // below. The branches run from particular tags to the general list, so a tag with its own rule
    // gets that rule even if the list of configuration tags also holds it.
    std::string problem;
    if (tag == "device_id" || tag == "code") {
        problem = replyTextProblem(value, false);
        if (problem.empty() && tag == "device_id" && value == "*")
            problem = "may not be \"*\" (it stands for every device in staff access)";
    } else if (isPriceTag(tag)) {
        if (!parseAmount(value))
            problem = "must be an amount such as \"1.00\"";
    } else if (tag == "max_etickets") {
        if (!parseCount(value, 7))
            problem = "must be a whole number of up to 7 digits";
    } else if (tag == "version") {
        problem = "is reported by the reader, not set";
    } else if (std::find(configurationTags().begin(), configurationTags().end(), tag) != configurationTags().end()) {
        problem = replyTextProblem(value, true);
    } else {
        problem = "is not a device field";
    }
    // The parts join into one sentence, for example "device D7: max_etickets must be a whole
    // number of up to 7 digits".
    if (!problem.empty())
        throw InputError("device " + device + ": " + tag + " " + problem);
}

// Add refuses a record that exists and Set refuses one that does not. Upsert takes either, which
// lets an import run over records already there.
enum class Mode { Add, Set, Upsert };

// Lays the given values over the stored device, or over the defaults for a new one, and writes the
// whole row back, so a field that is not given keeps its value. Call it inside a transaction: the
// checks rest on rows read here just before the write.
void writeDevice(DbConnection& db, const std::string& deviceId, const Fields& given, Mode mode)
{
    // Every given value is checked before the database is touched. An empty id would leave a gap
    // in the message, so "(new)" takes its place.
    for (const auto& [tag, value] : given)
        checkDeviceValue(deviceId.empty() ? "(new)" : deviceId, tag, value);
    auto existing = readDevice(db, "device_id", deviceId, true);
    if (mode == Mode::Add && existing)
        throw InputError("device " + deviceId + " already exists");
    if (mode == Mode::Set && !existing)
        throw InputError("device " + deviceId + " does not exist");
    // Repeating the device's own id among the changes is allowed. Another id is refused, since
    // staff access rows name devices by id and would be left pointing at the old one.
    if (mode == Mode::Set && given.count("device_id") && given.at("device_id") != deviceId)
        throw InputError("device " + deviceId + ": device_id cannot be changed");

    Fields fields = existing ? *existing : deviceDefaults();
    for (const auto& [tag, value] : given)
        fields[tag] = value;
    // The row written is the one looked up, whatever the merged values held; the UPDATE below also
    // finds its row by this value.
    fields["device_id"] = deviceId;
    // Tested after the merge, so a change that leaves the code out passes with the stored one. The
    // look-up with [] turns a missing code into an empty one, and both are refused.
    if (fields["code"].empty())
        throw InputError("device " + deviceId + ": code is missing");
    // Readers' devices are found by code, so two devices may not share one. Finding this device
    // itself as the holder is no conflict; that is the usual case when the code stays as it was.
    if (auto holder = readDevice(db, "code", fields["code"]); holder && holder->at("device_id") != deviceId)
        throw InputError("device " + deviceId + ": code " + fields["code"] + " already belongs to device " +
                         holder->at("device_id"));

    // Both statements number their parameters by position in this list: column i is bound as
    // parameter i + 1. device_id must stay first, because the UPDATE skips index 0 and uses ?1 in
    // its WHERE clause.
    const auto& columns = deviceColumns();
    std::string sql;
    if (existing) {
        // With the columns device_id, code and version this gives "UPDATE devices SET code = ?2,
        // version = ?3 WHERE device_id = ?1".
        sql = "UPDATE devices SET ";
        for (std::size_t i = 1; i < columns.size(); ++i)
            sql += (i > 1 ? ", " : "") + columns[i] + " = ?" + std::to_string(i + 1);
        sql += " WHERE device_id = ?1";
    } else {
        // With the columns device_id and code this gives "INSERT INTO devices(device_id, code)
        // VALUES (?1, ?2)".
        sql = "INSERT INTO devices(";
        std::string values;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + columns[i];
            values += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        sql += ") VALUES (" + values + ")";
    }
    Statement write(db, sql);
    // One loop serves both statements because they share the numbering. A column with no entry
    // among the merged fields is written as an empty string.
    for (std::size_t i = 0; i < columns.size(); ++i)
        write.bind(static_cast<int>(i + 1), fields[columns[i]]);
    write.run();
}

// Looks only at the values that are given; an absent one means "leave as it is" and needs no
// range.
void checkCardValues(const std::string& number, const CardChanges& c)
{
    if (auto problem = identifierProblem(number); !problem.empty())
        throw InputError("card number " + problem);
    if (c.balanceCents && (*c.balanceCents < 0 || *c.balanceCents > kMaxBalanceCents))
        throw InputError("card " + number + ": balance must lie between 0.00 and 9999999.99");
    if (c.etickets && (*c.etickets < 0 || *c.etickets > 9999999999LL))
        throw InputError("card " + number + ": etickets must lie between 0 and 9999999999");
}

// An operator's change to a card in the ledger: what moved, the balance after, and why.
LedgerRecord adjustment(const std::string& card, std::int64_t amountCents, std::int64_t etickets,
                        std::int64_t balanceCents, const std::string& reason, const std::string& note)
{
    // The amounts are signed differences while balanceCents is the balance afterwards. Taking 200
    // from a card holding 500 gives amountCents -200 and balanceCents 300.
    LedgerRecord adjust;
    adjust.kind = "adjust";
    adjust.outcome = "accepted";
    adjust.reason = reason;
    adjust.card = card;
    adjust.amountCents = amountCents;
    adjust.etickets = etickets;
    adjust.balanceCents = balanceCents;
    adjust.note = note;
    return adjust;
}

// Adds, changes or replaces a card, and writes the change of money and e-tickets to the
// ledger so that balances can always be checked against it.
void writeCard(DbConnection& db, const std::string& number, const CardChanges& changes, Mode mode, const std::string& why)
{
    checkCardValues(number, changes);
    // Serves twice: it decides whether the mode allows the write, and it supplies the old amounts
    // for the ledger difference. It must therefore be read before the write and in the same
    // transaction.
    const auto existing = readCard(db, number, true);
    if (mode == Mode::Add && existing)
        throw InputError("card " + number + " already exists");
    if (mode == Mode::Set && !existing)
        throw InputError("card " + number + " does not exist");
    // A value absent from the changes falls back to the stored card, or to these defaults when the
    // card is new.
    Card card = existing ? *existing : Card{number, 0, 0, false, true};
    if (changes.balanceCents)
        card.balanceCents = *changes.balanceCents;
    if (changes.etickets)
        card.etickets = *changes.etickets;
    if (changes.disableETicket)
        card.disableETicket = *changes.disableETicket;
    if (changes.liveCard)
        card.liveCard = *changes.liveCard;

    // One statement adds or replaces the card; "excluded" is the row that was offered for
    // insertion. It stores final amounts, not differences, so the row must already be fully
    // merged.
    Statement write(db,
                    "INSERT INTO cards(number, balance_cents, etickets, disableeticket, livecard)"
                    " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(number) DO UPDATE SET"
                    " balance_cents = excluded.balance_cents, etickets = excluded.etickets,"
                    " disableeticket = excluded.disableeticket, livecard = excluded.livecard");
    write.bind(1, number).bind(2, card.balanceCents).bind(3, card.etickets);
    write.bind(4, std::int64_t{card.disableETicket}).bind(5, std::int64_t{card.liveCard});
    write.run();

    // A new card counts as having held nothing, so its opening amounts go into the ledger in full.
    // A new card with 500 records +500; setting it to 300 later records -200.
    const std::int64_t oldBalance = existing ? existing->balanceCents : 0;
    const std::int64_t oldETickets = existing ? existing->etickets : 0;
    // A new card gets a record even when it starts at zero. For an existing card, a change to the
    // two switches alone moves no amount and writes none.
    if (!existing || card.balanceCents != oldBalance || card.etickets != oldETickets)
        appendLedger(db, adjustment(number, card.balanceCents - oldBalance, card.etickets - oldETickets,
                                    card.balanceCents, why, {}));
}

// A null pointer means the value was not given and is not checked. The card number is checked
// every time.
void checkStaffValues(const std::string& card, const std::string* staffId, const StaffAccess* access)
{
    if (auto problem = identifierProblem(card); !problem.empty())
        throw InputError("staff card number " + problem);
    if (staffId)
        if (auto problem = replyTextProblem(*staffId, false); !problem.empty())
            throw InputError("staff card " + card + ": staff_id " + problem);
    if (access)
        for (const auto& [device, levels] : *access) {
            if (auto problem = identifierProblem(device); !problem.empty())
                throw InputError("staff card " + card + ": access device " + problem);
            for (const auto& level : levels)
                if (auto problem = identifierProblem(level); !problem.empty())
                    throw InputError("staff card " + card + ": access level " + problem);
        }
}

}  // namespace

// The flags choose between adding (true, false), changing (false, true) and importing (false,
// false). An absent staffId or access leaves what is stored; a given access replaces the card's
// whole access.
void Store::writeStaff(DbConnection& db, const std::string& card, const std::optional<std::string>& staffId,
                const std::optional<StaffAccess>& access, bool mustBeNew, bool mustExist)
{
    checkStaffValues(card, staffId ? &*staffId : nullptr, access ? &*access : nullptr);
    Statement find(db, "SELECT staff_id FROM staff WHERE card = ?1");
    find.bind(1, card);
    const bool exists = find.step();
    if (mustBeNew && exists)
        throw InputError("staff card " + card + " already exists");
    if (mustExist && !exists)
        throw InputError("staff card " + card + " does not exist");
    // Without a staff_id no staff row would be written below, and access rows could be stored for
    // a card that is not in the staff table.
    if (!exists && !staffId)
        throw InputError("staff card " + card + ": staff_id is missing");
    if (staffId) {
        // A staff_id belongs to one card only. The card being written is left out of the search,
        // so saving it again with its own id is not a conflict.
        Statement holder(db, "SELECT card FROM staff WHERE staff_id = ?1 AND card <> ?2");
        holder.bind(1, *staffId).bind(2, card);
        if (holder.step())
            throw InputError("staff card " + card + ": staff_id " + *staffId + " already belongs to staff card " +
                             holder.text(0));
        Statement write(db, "INSERT INTO staff(card, staff_id) VALUES (?1, ?2)"
                            " ON CONFLICT(card) DO UPDATE SET staff_id = excluded.staff_id");
        write.bind(1, card).bind(2, *staffId);
        write.run();
    }
    if (access) {
        // Old rows go first, so access missing from the new set is withdrawn, and an empty set
        // removes it all. One row is stored per device and level: D1 with levels a and b plus D2
        // with a makes three.
        Statement clear(db, "DELETE FROM staff_access WHERE card = ?1");
        clear.bind(1, card);
        clear.run();
        for (const auto& [device, levels] : *access)
            for (const auto& level : levels) {
                Statement add(db, "INSERT INTO staff_access(card, device_id, access_id) VALUES (?1, ?2, ?3)");
                add.bind(1, card).bind(2, device).bind(3, level);
                add.run();
            }
    }
}

void Store::importSeed(const SeedData& seed)
{
    // Everything shares one transaction, so a bad status entry at the end also undoes the devices,
    // cards and staff written before it.
    engine_.inTransaction([&](DbConnection& db) {
        for (const auto& device : seed.devices) {
            const auto id = device.find("device_id");
            if (id == device.end())
                throw InputError("a device has no device_id");
            if (auto problem = replyTextProblem(id->second, false); !problem.empty())
                throw InputError("device_id " + problem);
            writeDevice(db, id->second, device, Mode::Upsert);
        }
        // All four values are passed, so an existing card takes the seed's values outright and the
        // ledger gets only the difference. A card whose amounts already match adds no record.
        for (const auto& card : seed.cards)
            writeCard(db, card.number,
                      CardChanges{card.balanceCents, card.etickets, card.disableETicket, card.liveCard}, Mode::Upsert,
                      "import");
        for (const auto& staff : seed.staff)
            writeStaff(db, staff.card, staff.staffId, staff.access, false, false);
        // Comes after the devices so that a status may belong to a device from the same seed.
        // Mode::Set lays these values over the row and leaves its other fields alone.
        for (const auto& [deviceId, status] : seed.status) {
            if (!deviceExists(db, deviceId))
                throw InputError("status for device " + deviceId + ", which does not exist");
            writeDevice(db, deviceId, status, Mode::Set);
        }
    });
}

void Store::addCard(const Card& card)
{
    engine_.inTransaction([&](DbConnection& db) {
        writeCard(db, card.number, CardChanges{card.balanceCents, card.etickets, card.disableETicket, card.liveCard},
                  Mode::Add, "card add");
    });
}

void Store::setCard(const std::string& number, const CardChanges& changes)
{
    // An amount in the changes is the new total, not a difference, and replaces whatever the card
    // holds at that moment; topUpCard is the call for adding or taking away.
    engine_.inTransaction([&](DbConnection& db) { writeCard(db, number, changes, Mode::Set, "card set"); });
}

std::int64_t Store::topUpCard(const std::string& number, std::int64_t amountCents, const std::string& reason,
                              const std::string& note)
{
    std::int64_t balance = 0;
    engine_.inTransaction([&](DbConnection& db) {
        const auto current = readCard(db, number, true);
        if (!current)
            throw InputError("card " + number + " does not exist");
        // A card with 500 and an amount of -700 would come to -200 and is refused before anything
        // is written; exactly 0 is allowed.
        balance = current->balanceCents + amountCents;
        if (balance < 0 || balance > kMaxBalanceCents)
            throw InputError("card " + number + ": the balance would be " +
                             (balance < 0 ? "below 0.00" : std::string("over 9999999.99")));
        // The database does the adding, while the ledger record and the returned value use the sum
        // worked out above. They describe the same change only because the read and the update
        // share this transaction.
        Statement credit(db, "UPDATE cards SET balance_cents = balance_cents + ?1 WHERE number = ?2");
        credit.bind(1, amountCents).bind(2, number);
        credit.run();
        appendLedger(db, adjustment(number, amountCents, 0, balance, reason, note));
    });
    return balance;
}

void Store::setCardLive(const std::string& number, bool live, const std::string& reason, const std::string& note)
{
    engine_.inTransaction([&](DbConnection& db) {
        const auto current = readCard(db, number, true);
        if (!current)
            throw InputError("card " + number + " does not exist");
        Statement update(db, "UPDATE cards SET livecard = ?1 WHERE number = ?2");
        update.bind(1, std::int64_t{live ? 1 : 0}).bind(2, number);
        update.run();
        // Both amounts are zero, so the card's sums do not move; the record is there for the
        // reason and note. It is written even when the card was already in the requested state.
        appendLedger(db, adjustment(number, 0, 0, current->balanceCents, reason, note));
    });
}

std::vector<Card> Store::cards()
{
    std::vector<Card> result;
    engine_.withConnection([&](DbConnection& db) {
        Statement query(db, std::string("SELECT ") + kCardColumns + " FROM cards ORDER BY number");
        while (query.step())
            result.push_back(cardRow(query));
    });
    return result;
}

void Store::addDevice(const Fields& fields)
{
    const auto id = fields.find("device_id");
    // Both fields are demanded up front because writeDevice starts a new device from the defaults
    // and needs the id as its key.
    if (id == fields.end())
        throw InputError("device_id is missing");
    if (!fields.count("code"))
        throw InputError("code is missing");
    if (auto problem = replyTextProblem(id->second, false); !problem.empty())
        throw InputError("device_id " + problem);
    engine_.inTransaction([&](DbConnection& db) { writeDevice(db, id->second, fields, Mode::Add); });
}

void Store::setDevice(const std::string& deviceId, const Fields& changes)
{
    engine_.inTransaction([&](DbConnection& db) { writeDevice(db, deviceId, changes, Mode::Set); });
}

std::vector<Fields> Store::devices()
{
    std::vector<Fields> result;
    engine_.withConnection([&](DbConnection& db) {
        // Only the ids come from this query; each device is then read through readDevice, so the
        // list has the same form as a single look-up.
        Statement ids(db, "SELECT device_id FROM devices ORDER BY device_id");
        while (ids.step())
            result.push_back(*readDevice(db, "device_id", ids.text(0)));
    });
    return result;
}

std::string Store::rotateDeviceSecret(const std::string& code)
{
    const std::string secret = newDeviceSecret();
    engine_.inTransaction([&](DbConnection& db) {
        Statement update(db, "UPDATE devices SET secret = ?1 WHERE code = ?2");
        update.bind(1, secret).bind(2, code);
        update.run();
        // No row changed means no device has this code. Throwing inside the transaction also keeps
        // the cache below untouched.
        if (db.changes() != 1)
            throw InputError("no device has the code " + code);
    });
    // The old secret stops working here at once (other processes read keys afresh
    // within Options::deviceKeySeconds).
    std::lock_guard lock(keysMutex_);
    // Must follow the commit: dropped any earlier, the key could be read back into the cache with
    // the old secret still in it.
    keys_.erase(code);
    return secret;
}

void Store::addStaff(const StaffCard& staff)
{
    engine_.inTransaction([&](DbConnection& db) { writeStaff(db, staff.card, staff.staffId, staff.access, true, false); });
}

void Store::setStaff(const std::string& card, const std::optional<std::string>& staffId,
                     const std::optional<StaffAccess>& access)
{
    engine_.inTransaction([&](DbConnection& db) { writeStaff(db, card, staffId, access, false, true); });
}

std::vector<StaffCard> Store::staff()
{
    std::vector<StaffCard> result;
    engine_.withConnection([&](DbConnection& db) {
        Statement query(db, "SELECT card, staff_id FROM staff ORDER BY card");
        while (query.step())
            result.push_back(StaffCard{query.text(0), query.text(1), {}});
        // Access is filled in once the list of cards has been read to its end, with a further
        // look-up for each card.
        for (auto& member : result)
            member.access = staffAccess(db, member.card);
    });
    return result;
}

std::vector<LedgerRecord> Store::ledger(std::int64_t afterId)
{
    std::vector<LedgerRecord> result;
    engine_.withConnection([&](DbConnection& db) { result = ledgerAfter(db, afterId); });
    return result;
}

std::int64_t Store::lastLedgerId()
{
    std::int64_t last = 0;
    // The bo:: is needed: inside the class the plain name finds this member function, which takes
    // no connection, instead of the ledger's function.
    engine_.withConnection([&](DbConnection& db) { last = bo::lastLedgerId(db); });
    return last;
}

std::vector<std::string> Store::checkLedger()
{
    std::vector<std::string> problems;
    // Balances and ledger sums must come from the same moment. Read separately, a play recorded in
    // between would show up as a discrepancy that does not exist.
    engine_.inSnapshot([&](DbConnection& db) { problems = bo::checkLedger(db); });
    return problems;
}

}  // namespace pellindrow::bo
