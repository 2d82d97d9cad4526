// Moving a site's records into another database (a site's SQLite file into a chain's
// PostgreSQL database): everything is read from one snapshot of the source and written
// in one transaction here, so the move is all or nothing and adds up on both sides.

#include "backoffice_server/Store.h"

#include <set>

namespace pellindrow::bo {

namespace {

// Copies devices, cards, staff, ledger rows and kept answers out of a source Store, reading
// through one leased connection and writing through another. Devices and cards go first because
// the ledger step depends on them: each one found here with equal values lands in a skip set, and
// those sets decide which ledger rows stay behind. A row that is already here but differs raises
// InputError, which ends the transaction and with it the rows inserted so far. The Migration
// counters tell added rows from those already present.
struct SourceDevice {
    Fields fields;
    std::string secret;
};

// The secret is fetched on its own because the device's Fields do not carry it. An unknown device
// and one with an empty secret both give an empty string, so the result cannot tell whether the
// device exists.
std::string deviceSecret(DbConnection& db, const std::string& deviceId)
{
    Statement query(db, "SELECT secret FROM devices WHERE device_id = ?1");
    query.bind(1, deviceId);
    return query.step() ? query.text(0) : std::string{};
}

}  // namespace

Store::Migration Store::migrateFrom(Store& source)
{
    Migration report;
    // This one lease serves every read of the source. A read through another connection would fall
    // outside the snapshot opened on it.
    Engine::Lease from(source.engine_);
    Engine::inSnapshot(from, [&] {
        // Checked inside the snapshot, so the ledger that passed is the very one copied below.
        // Only the first problem is quoted in the error.
        if (const auto problems = bo::checkLedger(from); !problems.empty())
            throw InputError("the ledger of " + redactedAddress(source.path()) + " does not add up (" +
                             problems.front() + "); run check there first");
        engine_.inTransaction([&](DbConnection& db) {
            // Devices and cards already in this database with the same values were moved
            // before (or are shared): they, and the ledger records that belong to them,
            // are skipped.
            std::set<std::string> skippedDevices, skippedCards;
            {
                std::vector<SourceDevice> devices;
                Statement ids(from, "SELECT device_id FROM devices ORDER BY device_id");
                while (ids.step()) {
                    const std::string id = ids.text(0);
                    // The dereference relies on the id coming from the same snapshot: a device
                    // just listed cannot have vanished before it is read.
                    devices.push_back({*readDevice(from, "device_id", id), deviceSecret(from, id)});
                }
                for (const auto& device : devices) {
                    const std::string& id = device.fields.at("device_id");
                    if (auto there = readDevice(db, "device_id", id, true)) {
                        if (*there != device.fields || deviceSecret(db, id) != device.secret)
                            throw InputError("device " + id + " already exists with other values; nothing was moved");
                        skippedDevices.insert(id);
                        ++report.devicesAlreadyThere;
                        continue;
                    }
                    // Reached only when the id is new here. Readers are looked up by code, so one
                    // code held by two devices would make deviceByCode and deviceKey ambiguous.
                    if (auto holder = readDevice(db, "code", device.fields.at("code")))
                        throw InputError("device " + id + ": code " + device.fields.at("code") +
                                         " already belongs to device " + holder->at("device_id") +
                                         "; nothing was moved");
                    const auto& columns = deviceColumns();
                    // Column i is bound to parameter i + 2 because ?1 is the secret. With three
                    // columns the values become (?1, ?2, ?3, ?4). The list and the bindings below
                    // must walk deviceColumns() in the same order.
                    std::string sql = "INSERT INTO devices(secret";
                    std::string values = "?1";
                    for (std::size_t i = 0; i < columns.size(); ++i) {
                        sql += ", " + columns[i];
                        values += ", ?" + std::to_string(i + 2);
                    }
                    Statement insert(db, sql + ") VALUES (" + values + ")");
                    insert.bind(1, device.secret);
                    for (std::size_t i = 0; i < columns.size(); ++i)
                        insert.bind(static_cast<int>(i + 2), device.fields.at(columns[i]));
                    insert.run();
                    ++report.devicesAdded;
                }
            }
            {
                std::vector<Card> cards;
                Statement all(from, "SELECT number FROM cards ORDER BY number");
                while (all.step())
                    cards.push_back(*readCard(from, all.text(0)));
                for (const auto& card : cards) {
                    if (auto there = readCard(db, card.number, true)) {
                        if (*there != card)
                            throw InputError("card " + card.number +
                                             " already exists with other values; nothing was moved");
                        // Marks the card's history as already here; copying those ledger rows
                        // again would count its plays and credits twice.
                        skippedCards.insert(card.number);
                        ++report.cardsAlreadyThere;
                        continue;
                    }
                    Statement insert(db, "INSERT INTO cards(number, balance_cents, etickets, disableeticket, livecard)"
                                         " VALUES (?1, ?2, ?3, ?4, ?5)");
                    insert.bind(1, card.number).bind(2, card.balanceCents).bind(3, card.etickets);
                    insert.bind(4, std::int64_t{card.disableETicket}).bind(5, std::int64_t{card.liveCard});
                    insert.run();
                    ++report.cardsAdded;
                }
            }
            {
                std::vector<StaffCard> staff;
                Statement all(from, "SELECT card, staff_id FROM staff ORDER BY card");
                // Access is left empty here and filled in the loop below, before it is compared or
                // written.
                while (all.step())
                    staff.push_back(StaffCard{all.text(0), all.text(1), {}});
                for (auto& member : staff) {
                    member.access = staffAccess(from, member.card);
                    Statement there(db, std::string("SELECT staff_id FROM staff WHERE card = ?1") + forUpdate(db));
                    there.bind(1, member.card);
                    if (there.step()) {
                        // The staff id and the access must both match. A card with the same owner
                        // but different rights stops the move instead of having its rights merged
                        // or replaced.
                        if (there.text(0) != member.staffId || staffAccess(db, member.card) != member.access)
                            throw InputError("staff card " + member.card +
                                             " already exists with other values; nothing was moved");
                        ++report.staffAlreadyThere;
                        continue;
                    }
                    writeStaff(db, member.card, member.staffId, member.access, true, false);
                    ++report.staffAdded;
                }
            }
            {
                // The history of what was added, in its order and with its times, so
                // that every card still adds up here.
                Statement all(from, std::string("SELECT ") + kLedgerColumns + " FROM ledger ORDER BY id");
                while (all.step()) {
                    const LedgerRecord record = readLedgerRow(all);
                    // A record that names a card follows the card, whatever its device. If card C
                    // is added and device D skipped, a play of C at D is copied, while a version
                    // report or staff action of D, which has no card, is not.
                    if (record.card.empty() ? skippedDevices.count(record.deviceId) > 0
                                            : skippedCards.count(record.card) > 0)
                        continue;
                    // Passing the source's time also keeps the hourly e-ticket limit right:
                    // creditETickets sums credits by this time, so 40 e-tickets credited twenty
                    // minutes before the move still count for the next forty.
                    appendLedger(db, record, record.at);
                    ++report.ledgerRecords;
                }
            }
            {
                // Kept answers travel too: a reader whose outbox still holds a record
                // answered by the old site gets the same answer here instead of having it
                // applied twice.
                Statement all(from, "SELECT id, request, http_status, body, at FROM record_ids ORDER BY id");
                while (all.step()) {
                    Statement there(db, "SELECT request, http_status, body FROM record_ids WHERE id = ?1");
                    there.bind(1, all.text(0));
                    if (there.step()) {
                        // The time is left out of the comparison: the same request with the same
                        // answer is a duplicate even if stored at another moment, and the row
                        // already here keeps its own time. Such rows are passed over without being
                        // counted.
                        if (there.text(0) != all.text(1) || there.integer(1) != all.integer(2) ||
                            there.text(2) != all.text(3))
                            throw InputError("record id " + all.text(0) +
                                             " already exists with another answer; nothing was moved");
                        continue;
                    }
                    Statement insert(db,
                                     "INSERT INTO record_ids(id, request, http_status, body, at) VALUES (?1, ?2, ?3, ?4, ?5)");
                    insert.bind(1, all.text(0)).bind(2, all.text(1)).bind(3, all.integer(2)).bind(4, all.text(3));
                    // The original time is kept, so pruneRecordIds ages a moved answer from when
                    // it was first given, not from the move.
                    insert.bind(5, all.text(4));
                    insert.run();
                    ++report.recordIds;
                }
            }
        });
    });
    return report;
}

}  // namespace pellindrow::bo
