#pragma once
// What the operator dashboard reads and writes in the back office's file: operator
// accounts and their sessions, summaries of devices and cards, filtered ledger views and
// reports, and the two changes an operator makes from a browser (a top-up and switching
// a card off or on).
//
// The queries are plain SQL that any SQL database runs the same way: bound parameters,
// integer cents, and time stamps compared as the ledger stores them (UTC text such as
// 2024-05-01T12:00:00.123Z, which sorts as it reads).

#include "backoffice_server/Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellindrow::bo {

struct OperatorAccount {
    std::string name;
    std::string passwordHash;  // libsodium's argon2id string, salt and limits included
    std::string role;          // "manager" or "viewer"
};

struct OperatorSession {
    std::string operatorName;
    std::string role;
    std::string csrf;
    std::int64_t startedAt = 0;  // Unix seconds
    std::int64_t expiresAt = 0;
};

struct DeviceSummary {
    std::string deviceId;
    std::string code;
    std::string description;
    std::string version;
    std::string lastContact;  // time of the device's latest ledger record; empty: none yet
    bool freePlay = false;
    bool outOfOrder = false;
    std::int64_t playsToday = 0;
    std::int64_t ticketsToday = 0;
};

// Empty fields do not filter. Dates are UTC days, YYYY-MM-DD, both included.
struct LedgerFilter {
    std::string deviceId;
    std::string card;
    std::string kind;
    std::string outcome;
    std::string fromDay;
    std::string toDay;
    std::int64_t limit = 500;  // the newest records first
};

struct StaffActionRow {
    std::string staffCard;
    std::string deviceId;
    std::string kind;      // staff_action or courtesy
    std::string function;  // the staff function code; empty for courtesy plays
    std::int64_t count = 0;
    std::int64_t freePlays = 0;  // courtesy plays granted
    std::string last;
};

struct RefusedDay {
    std::string day;
    std::string deviceId;
    std::int64_t count = 0;
    std::int64_t amountCents = 0;  // what the refused plays would have paid
};

struct HourCount {
    int hour = 0;
    std::int64_t plays = 0;
    std::int64_t tickets = 0;
};

class DashboardStore {
public:
    explicit DashboardStore(Store& store) : store_(store) {}

    // Operator accounts. addOperator throws InputError for a name in use, a bad name or role.
    bool anyOperator();
    void addOperator(const OperatorAccount& account);
    std::optional<OperatorAccount> findOperator(const std::string& name);
    // Removes the account and ends its sessions at once; false when there is no such account.
    bool removeOperator(const std::string& name);

    // Sessions, kept under a hash of their token so that the file never holds one that
    // could be replayed.
    void addSession(const std::string& tokenHash, const OperatorSession& session);
    // The live session with this token hash (expired ones are not returned), with its
    // operator's current role.
    std::optional<OperatorSession> session(const std::string& tokenHash, std::int64_t now);
    void extendSession(const std::string& tokenHash, std::int64_t expiresAt);
    void endSession(const std::string& tokenHash);
    void dropExpiredSessions(std::int64_t now);

    // `dayStart` and `dayEnd` bound "today" as ledger time stamps.
    std::vector<DeviceSummary> devices(const std::string& dayStart, const std::string& dayEnd);
    // Cards whose number contains `text` (every card when empty), by number, at most `limit`.
    std::optional<Card> card(const std::string& number);
    std::vector<Card> findCards(const std::string& text, std::int64_t limit);
    std::vector<LedgerRecord> ledger(const LedgerFilter& filter);

    // The store's top-up (Store::topUpCard), written to the ledger naming the operator.
    std::int64_t topUp(const std::string& card, std::int64_t amountCents, const std::string& operatorName);
    // The store's switch (Store::setCardLive), written to the ledger naming the operator.
    void setCardLive(const std::string& card, bool live, const std::string& operatorName);

    std::vector<StaffActionRow> staffActions(const std::string& fromDay, const std::string& toDay);
    std::vector<RefusedDay> refusedPlays(const std::string& fromDay, const std::string& toDay);
    // Accepted plays and e-tickets credited in each hour of one UTC day (24 rows).
    std::vector<HourCount> hourly(const std::string& day);

private:
    Store& store_;
};

// "2024-05-01" -> the ledger time stamps that bound that day: [start, end).
std::optional<std::pair<std::string, std::string>> dayBounds(const std::string& day);
// The UTC day of a Unix time, YYYY-MM-DD.
std::string utcDay(std::int64_t unixSeconds);

}  // namespace pellindrow::bo
