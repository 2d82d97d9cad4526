/*
 * Turns a JSON seed into checked devices, cards, staff and status values, without touching a
 * database. parseSeedText parses the text and hands it to parseSeed, which walks the sections and
 * has deviceOf, cardOf and staffOf convert single entries. A where text such as cards[2].balance
 * travels down with each value, so an error names the exact spot. The first problem throws
 * InputError and no partial result is returned.
 */
#include "backoffice_server/Seed.h"

#include "backoffice_server/Money.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace pellindrow::bo {

namespace {

using json = nlohmann::json;

// The noreturn mark lets textOf end with this call instead of a return, and lets callers use a
// value right after the check that guards it.
[[noreturn]] void bad(const std::string& where, const std::string& what) { throw InputError(where + ": " + what); }

// Text fields may be written as JSON text, whole numbers or booleans ("1"/"0"); a
// fractional number is refused because its digits are not what the operator typed.
std::string textOf(const json& value, const std::string& where)
{
    if (value.is_string())
        return value.get<std::string>();
    // The library tells signed from unsigned integers, and each is read in its own 64-bit type so
    // that neither large nor negative numbers are distorted. Fractions, null, lists and objects
    // fall through to the error.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    bad(where, "must be text or a whole number");
}

bool flagOf(const json& value, const std::string& where)
{
    const std::string text = textOf(value, where);
    // After textOf, the JSON values true, 1 and "1" all count as on. The text "true" and the
    // number 2 are refused.
    if (text != "0" && text != "1")
        bad(where, "must be \"0\" or \"1\"");
    return text == "1";
}

void requireObject(const json& value, const std::string& where)
{
    if (!value.is_object())
        bad(where, "must be an object");
}

// Stops at the first field not in known, so a misspelt name such as ballance is reported instead
// of being dropped silently.
void rejectUnknownKeys(const json& object, const std::string& where, const std::set<std::string>& known)
{
    for (const auto& item : object.items())
        if (!known.count(item.key()))
            bad(where, "unknown field \"" + item.key() + "\"");
}

Fields deviceOf(const json& entry, const std::string& where)
{
    requireObject(entry, where);
    // A device may carry any configuration tag plus its code, but just code and device_id are
    // required. Other fields left out are simply absent from the result; no default is filled in
    // here.
    std::set<std::string> known(configurationTags().begin(), configurationTags().end());
    known.insert("code");
    rejectUnknownKeys(entry, where, known);
    if (!entry.contains("code"))
        bad(where, "code is missing");
    if (!entry.contains("device_id"))
        bad(where, "device_id is missing");
    Fields fields;
    for (const auto& item : entry.items())
        fields[item.key()] = textOf(item.value(), where + "." + item.key());
    return fields;
}

Card cardOf(const json& entry, const std::string& where)
{
    requireObject(entry, where);
    rejectUnknownKeys(entry, where, {"number", "balance", "etickets", "disableeticket", "livecard"});
    if (!entry.contains("number"))
        bad(where, "number is missing");
    // Number is the one required field. The others, when left out, keep what Card itself starts
    // with.
    Card card;
    card.number = textOf(entry["number"], where + ".number");
    if (entry.contains("balance")) {
        const auto& balance = entry["balance"];
        // Text is required because a JSON number 5.00 would arrive as a floating-point value
        // without its typed digits. The text "5.00" becomes 500 cents.
        if (!balance.is_string())
            bad(where + ".balance", "must be text such as \"5.00\"");
        const auto cents = parseAmount(balance.get<std::string>());
        if (!cents)
            bad(where + ".balance", "must be an amount such as \"5.00\" (digits, up to two decimals)");
        card.balanceCents = *cents;
    }
    if (entry.contains("etickets")) {
        // Going through textOf first means 250 and "250" are both accepted. Ten digits is the
        // upper limit.
        const auto count = parseCount(textOf(entry["etickets"], where + ".etickets"), 10);
        if (!count)
            bad(where + ".etickets", "must be a whole number of e-tickets, 0 or more");
        card.etickets = *count;
    }
    if (entry.contains("disableeticket"))
        card.disableETicket = flagOf(entry["disableeticket"], where + ".disableeticket");
    if (entry.contains("livecard"))
        card.liveCard = flagOf(entry["livecard"], where + ".livecard");
    return card;
}

StaffCard staffOf(const json& entry, const std::string& where)
{
    requireObject(entry, where);
    rejectUnknownKeys(entry, where, {"card", "staff_id", "access"});
    if (!entry.contains("card"))
        bad(where, "card is missing");
    if (!entry.contains("staff_id"))
        bad(where, "staff_id is missing");
    StaffCard staff;
    staff.card = textOf(entry["card"], where + ".card");
    staff.staffId = textOf(entry["staff_id"], where + ".staff_id");
    if (entry.contains("access")) {
        // An object whose keys each hold a list of access ids. The ids become text, so 1 and "1"
        // in a list mean the same id.
        const auto& access = entry["access"];
        requireObject(access, where + ".access");
        for (const auto& item : access.items()) {
            const std::string levelsWhere = where + ".access." + item.key();
            if (!item.value().is_array())
                bad(levelsWhere, "must be a list of access ids such as [\"1\", \"2\"]");
            auto& levels = staff.access[item.key()];
            for (const auto& level : item.value())
                levels.insert(textOf(level, levelsWhere));
        }
    }
    return staff;
}

}  // namespace

SeedData parseSeed(const json& seed)
{
    requireObject(seed, "seed");
    rejectUnknownKeys(seed, "seed", {"devices", "cards", "staff", "status"});
    SeedData data;
    // Gives a pointer into seed, or nullptr for a section that is left out, which then counts as
    // empty. A section that is present but null is not a list and is refused.
    auto list = [&](const char* name) -> const json* {
        if (!seed.contains(name))
            return nullptr;
        if (!seed[name].is_array())
            bad(name, "must be a list");
        return &seed[name];
    };

    // Duplicates are looked for after conversion to text, so device_id 7 and device_id "7" clash.
    // Ids and codes have separate sets: one device's code may equal another's device_id.
    std::set<std::string> deviceIds, codes, cardNumbers, staffCards;
    if (const json* devices = list("devices"))
        for (std::size_t i = 0; i < devices->size(); ++i) {
            // The position counts from 0, so devices[0] is the first entry of the list.
            const std::string where = "devices[" + std::to_string(i) + "]";
            Fields device = deviceOf((*devices)[i], where);
            if (!deviceIds.insert(device["device_id"]).second)
                bad(where, "device_id " + device["device_id"] + " appears twice");
            if (!codes.insert(device["code"]).second)
                bad(where, "code " + device["code"] + " appears twice");
            data.devices.push_back(std::move(device));
        }
    if (const json* cards = list("cards"))
        for (std::size_t i = 0; i < cards->size(); ++i) {
            const std::string where = "cards[" + std::to_string(i) + "]";
            Card card = cardOf((*cards)[i], where);
            if (!cardNumbers.insert(card.number).second)
                bad(where, "card " + card.number + " appears twice");
            data.cards.push_back(std::move(card));
        }
    if (const json* staff = list("staff"))
        for (std::size_t i = 0; i < staff->size(); ++i) {
            const std::string where = "staff[" + std::to_string(i) + "]";
            StaffCard member = staffOf((*staff)[i], where);
            if (!staffCards.insert(member.card).second)
                bad(where, "staff card " + member.card + " appears twice");
            data.staff.push_back(std::move(member));
        }
    // Unlike the other sections this is an object, with one entry per key, and its keys are not
    // compared with the devices listed above. An entry may name just some of the three fields; the
    // rest stay absent.
    if (seed.contains("status")) {
        requireObject(seed["status"], "status");
        for (const auto& item : seed["status"].items()) {
            const std::string where = "status." + item.key();
            requireObject(item.value(), where);
            rejectUnknownKeys(item.value(), where, {"freeplay", "outoforder", "activeblinkcolorclass"});
            Fields status;
            for (const auto& field : item.value().items())
                status[field.key()] = textOf(field.value(), where + "." + field.key());
            data.status[item.key()] = std::move(status);
        }
    }
    return data;
}

SeedData parseSeedText(const std::string& text)
{
    json seed;
    // The try block covers the parsing alone. Errors from parseSeed are InputErrors already, with
    // their own position, and pass on unchanged.
    try {
        seed = json::parse(text);
    } catch (const json::exception& e) {
        // Syntax errors and numbers too large for any type ("1E551002") alike.
        throw InputError(std::string("the seed is not valid JSON: ") + e.what());
    }
    return parseSeed(seed);
}

}  // namespace pellindrow::bo
