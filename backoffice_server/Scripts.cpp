/*
 * Answers the card reader's GET scripts. Scripts::run looks the name up in one table, wraps the
 * query in Args, and calls the script's function, which reads its arguments, asks the Store and
 * builds the tags with Reply. Bad arguments leave as a BadRequest exception, and run turns that
 * and the store's errors into a refusal with a fitting HTTP status. The functions read their
 * arguments before they call the store, and this order is what lets a malformed request change
 * nothing. A refusal by the business rules, such as an unknown device, is an ordinary answer with
 * status 200.
 */
#include "backoffice_server/Scripts.h"

#include "backoffice_server/Money.h"
#include "backoffice_server/Validation.h"

#include <functional>
#include <vector>

namespace pellindrow::bo {

namespace {

// A request the script refuses to act on; nothing has been read or written yet.
struct BadRequest {
    std::string message;
};

class Reply {
public:
    // Tags reach the reader in the order of the calls, since each one is appended to the body.
    // Returning the object itself allows chained calls.
    Reply& tag(const std::string& name, const std::string& value)
    {
        body_ += "<" + name + ">" + value + "</" + name + ">";
        return *this;
    }
    // Error texts are fixed words and key names, never echoes of the request, so they
    // cannot carry a tag into the reply.
    Reply& error(const std::string& message) { return tag("error", message); }
    ScriptReply done(int status = 200) const { return {status, "<response>" + body_ + "</response>\n"}; }

private:
    std::string body_;
};

// Reads and checks single query values, throwing BadRequest at the first one that does not fit. It
// keeps a reference to the query, so the query must outlive it.
class Args {
public:
    explicit Args(const Query& query) : query_(query) {}

    // The query is a multimap, so a key can be there twice. That is refused instead of picking
    // one: with points=1.00 and points=5.00 there is no telling which was meant.
    std::string raw(const std::string& key) const
    {
        const auto count = query_.count(key);
        if (count == 0)
            throw BadRequest{"missing key: " + key};
        if (count > 1)
            throw BadRequest{"key given more than once: " + key};
        return query_.find(key)->second;
    }
    std::string identifier(const std::string& key) const
    {
        std::string value = raw(key);
        // identifierProblem returns an empty text for a good value, otherwise the rest of a
        // sentence, which is joined to the key name here. The value itself stays out of the
        // message.
        if (auto problem = identifierProblem(value); !problem.empty())
            throw BadRequest{"value of " + key + " " + problem};
        return value;
    }
    // The result is in cents: 1.00 becomes 100. Money stays in whole numbers from here on, so no
    // rounding takes place.
    std::int64_t amount(const std::string& key) const
    {
        const auto cents = parseAmount(raw(key));
        if (!cents)
            throw BadRequest{"malformed amount in " + key + " (expected digits with up to two decimals, e.g. 1.00)"};
        return *cents;
    }
    // maxDigits bounds the size of the number as well as its length: with 6 the largest value is
    // 999999.
    std::int64_t count(const std::string& key, std::size_t maxDigits) const
    {
        const auto value = parseCount(raw(key), maxDigits);
        if (!value)
            throw BadRequest{"malformed number in " + key + " (expected a whole number of up to " +
                             std::to_string(maxDigits) + " digits)"};
        return *value;
    }
    std::string version(const std::string& key) const
    {
        std::string value = raw(key);
        if (auto problem = versionProblem(value); !problem.empty())
            throw BadRequest{"value of " + key + " " + problem};
        return value;
    }

private:
    const Query& query_;
};

std::string flag(bool on) { return on ? "1" : "0"; }

// Scripts whose reader reads <status> also say "0" (or "False") when they refuse, so the
// refusal never depends on how the reader treats a missing tag.
enum class StatusWord { None, ZeroOne, TrueFalse };

struct Script {
    // Used for refusals built outside the script's own function. The function writes its own
    // status tag when it answers, so the two must use the same words.
    StatusWord statusWord;
    std::function<ScriptReply(Store&, const Args&, const RequestContext&)> run;
};

// Returns the reply still open, so that the caller can add the error tag after the status. With
// None the reply starts empty and the error comes first.
Reply refusedStatus(StatusWord word)
{
    Reply reply;
    if (word == StatusWord::ZeroOne)
        reply.tag("status", "0");
    else if (word == StatusWord::TrueFalse)
        reply.tag("status", "False");
    return reply;
}

ScriptReply getConfiguration(Store& store, const Args& args, const RequestContext& from)
{
    const auto device = store.deviceByCode(args.identifier("code"), from);
    // An unknown code is a well-formed question with a negative answer, so it goes out with HTTP
    // status 200 and status 0, not as a 400.
    if (!device)
        return Reply().tag("status", "0").error("unknown device code").done();
    Reply reply;
    reply.tag("status", "1");
    for (const auto& tag : configurationTags())
        reply.tag(tag, device->at(tag));
    return reply.done();
}

ScriptReply deviceStatus(Store& store, const Args& args, const RequestContext& from)
{
    const auto device = store.deviceById(args.identifier("device_id"), from);
    // This script has no status tag, so the error tag in place of the three values is what tells
    // the reader that the device is unknown.
    if (!device)
        return Reply().error("unknown device").done();
    return Reply()
        .tag("freeplay", device->at("freeplay"))
        .tag("outoforder", device->at("outoforder"))
        .tag("activeblinkcolorclass", device->at("activeblinkcolorclass"))
        .done();
}

// The answer of a record that says only whether it was accepted.
ScriptReply statusAnswer(const Outcome& outcome)
{
    if (!outcome.accepted)
        return Reply().tag("status", "0").error(outcome.reason).done();
    return Reply().tag("status", "1").done();
}

ScriptReply writeVersion(Store& store, const Args& args, const RequestContext& from)
{
    const auto deviceId = args.identifier("device_id");
    const auto version = args.version("version_num");
    // Record calls build their answer inside the record's transaction, where it is kept
    // under the request's record id.
    return *store.recordVersion(deviceId, version, from, statusAnswer).answer;
}

// An unknown card has no money, no e-tickets and is not live.
Card cardOrEmpty(Store& store, const std::string& number, const RequestContext& from)
{
    // The substitute keeps the number asked for and is not stored. Thanks to it the balance
    // scripts answer an unknown card with zero amounts instead of an error.
    if (auto card = store.card(number, from))
        return *card;
    return Card{number, 0, 0, false, false};
}

ScriptReply getBalance(Store& store, const Args& args, const RequestContext& from)
{
    const Card card = cardOrEmpty(store, args.identifier("bcode"), from);
    return Reply().tag("balance", formatCents(card.balanceCents)).done();
}

ScriptReply getBalanceAndETicket(Store& store, const Args& args, const RequestContext& from)
{
    const Card card = cardOrEmpty(store, args.identifier("bcode"), from);
    return Reply()
        .tag("balance", formatCents(card.balanceCents))
        .tag("eticket_amount", std::to_string(card.etickets))
        .done();
}

ScriptReply getBalanceAndDisableETicket(Store& store, const Args& args, const RequestContext& from)
{
    const Card card = cardOrEmpty(store, args.identifier("bcode"), from);
    return Reply()
        .tag("balance", formatCents(card.balanceCents))
        .tag("disableeticket", flag(card.disableETicket))
        .tag("livecard", flag(card.liveCard))
        .done();
}

// Built for accepted and refused plays alike: the balance tag is sent in both cases, and a refusal
// adds the reason between status and balance.
ScriptReply playAnswer(const PlayOutcome& outcome)
{
    Reply reply;
    reply.tag("status", outcome.accepted ? "1" : "0");
    if (!outcome.accepted)
        reply.error(outcome.reason);
    return reply.tag("balance", formatCents(outcome.balanceCents)).done();
}

// Each argument is read into a local before recordPlay is called, so a bad quantity is refused
// before the store is touched. The points value is parsed as money, so 2.50 is passed on as 250
// cents.
ScriptReply addTrans(Store& store, const Args& args, const RequestContext& from)
{
    const auto card = args.identifier("bcode");
    const auto deviceId = args.identifier("device_id");
    const auto amount = args.amount("points");
    const auto quantity = args.count("quantity", 6);
    return *store.recordPlay(card, deviceId, amount, quantity, from, playAnswer).answer;
}

// Like playAnswer, but reports the e-ticket count from the outcome, also when the credit was
// refused.
ScriptReply creditAnswer(const CreditOutcome& outcome)
{
    Reply reply;
    reply.tag("status", outcome.accepted ? "1" : "0");
    if (!outcome.accepted)
        reply.error(outcome.reason);
    return reply.tag("eticket_amount", std::to_string(outcome.etickets)).done();
}

ScriptReply eticketWin(Store& store, const Args& args, const RequestContext& from)
{
    const auto card = args.identifier("bcode");
    const auto deviceId = args.identifier("device_id");
    // Seven digits allow up to 9999999 e-tickets in one win.
    const auto etickets = args.count("etickets", 7);
    // creditETickets returns only after the commit has reached the disk; a failure to
    // store throws and is answered with status 0 by the caller.
    return *store.creditETickets(card, deviceId, etickets, from, creditAnswer).answer;
}

ScriptReply staffCardLookup(Store& store, const Args& args, const RequestContext& from)
{
    const auto staffId = store.staffIdOfCard(args.identifier("bcode"), from);
    // An unknown card still gets the staffid tag, left empty, so a reader that looks for the tag
    // finds it and the error explains why it has no value.
    if (!staffId)
        return Reply().tag("staffid", "").error("unknown staff card").done();
    return Reply().tag("staffid", *staffId).done();
}

ScriptReply staffPermitted(Store& store, const Args& args, const RequestContext& from)
{
    const auto staffId = args.identifier("staff_id");
    const auto deviceId = args.identifier("device_id");
    const auto accessId = args.identifier("staffcardaccess_id");
    // A missing permission is a normal answer: False without an error tag. An error tag beside
    // False comes from a refusal built by refusedStatus.
    return Reply().tag("status", store.staffPermitted(staffId, deviceId, accessId, from) ? "True" : "False").done();
}

ScriptReply staffCardAction(Store& store, const Args& args, const RequestContext& from)
{
    const auto staffCard = args.identifier("staffcardnum");
    const auto deviceId = args.identifier("device_id");
    const auto function = args.identifier("function");
    const auto nofreeplays = args.count("nofreeplays", 6);
    const auto locationId = args.identifier("location_id");
    return *store.recordStaffAction(staffCard, deviceId, function, nofreeplays, locationId, from, statusAnswer)
                .answer;
}

ScriptReply addCourtesyTrans(Store& store, const Args& args, const RequestContext& from)
{
    const auto card = args.identifier("bcode");
    const auto deviceId = args.identifier("device_id");
    const auto nofreeplays = args.count("nofreeplays", 6);
    const auto staffCard = args.identifier("staffcardnum");
    return *store.recordCourtesy(card, deviceId, nofreeplays, staffCard, from, statusAnswer).answer;
}

const std::map<std::string, Script, std::less<>>& scripts()
{
    // Built once, on the first call; C++ makes that initialisation thread-safe, and the table is
    // const afterwards. std::less<> lets find take a string_view without making a string. Names
    // match exactly, including case. Both eticketwin names lead to the same function, so they
    // behave alike.
    static const std::map<std::string, Script, std::less<>> table{
        {"qel_getconfiguration.php", {StatusWord::ZeroOne, getConfiguration}},
        {"device_api.php", {StatusWord::None, deviceStatus}},
        {"qel_writeversion.php", {StatusWord::ZeroOne, writeVersion}},
        {"qel_getbalance.php", {StatusWord::None, getBalance}},
        {"qel_getbalanceandeticket.php", {StatusWord::None, getBalanceAndETicket}},
        {"qel_getbalanceanddisableeticket.php", {StatusWord::None, getBalanceAndDisableETicket}},
        {"qel_addtrans.php", {StatusWord::ZeroOne, addTrans}},
        {"qel_eticketwin.php", {StatusWord::ZeroOne, eticketWin}},
        {"qel_eticketwin_confirmed.php", {StatusWord::ZeroOne, eticketWin}},
        {"qel_staffcardlookup.php", {StatusWord::None, staffCardLookup}},
        {"staffpermitted.php", {StatusWord::TrueFalse, staffPermitted}},
        {"qel_staffcardaction.php", {StatusWord::ZeroOne, staffCardAction}},
        {"qel_addcourtesy_trans.php", {StatusWord::ZeroOne, addCourtesyTrans}},
    };
    return table;
}

}  // namespace

bool Scripts::isScript(std::string_view name) { return scripts().find(name) != scripts().end(); }

std::optional<ScriptReply> Scripts::refusal(std::string_view name, int httpStatus, const std::string& message)
{
    const auto script = scripts().find(name);
    if (script == scripts().end())
        return std::nullopt;
    // Uses the table alone and never the store, which is why it can be static and serve requests
    // that are turned away early.
    return refusedStatus(script->second.statusWord).error(message).done(httpStatus);
}

std::optional<ScriptReply> Scripts::run(std::string_view name, const Query& query, const RequestContext& from)
{
    const auto script = scripts().find(name);
    if (script == scripts().end())
        return std::nullopt;
    const Args args(query);
    // C++ takes the first handler that fits, so a specific exception type has to stand above any
    // base type it may have. Exceptions of other types pass through to the caller. Each handler
    // starts with refusedStatus, so a script of kind ZeroOne says status 0 on a 400 just as on a
    // 503.
    try {
        return script->second.run(store_, args, from);
    } catch (const ProofAlreadyUsed& e) {
        return refusedStatus(script->second.statusWord).error(std::string(e.what()) + ", nothing was recorded").done(403);
    } catch (const RecordIdConflict& e) {
        return refusedStatus(script->second.statusWord).error(std::string(e.what()) + ", nothing was recorded").done(409);
    } catch (const BadRequest& bad) {
        return refusedStatus(script->second.statusWord).error(bad.message).done(400);
    } catch (const InputError& e) {
        return refusedStatus(script->second.statusWord).error(e.what()).done(400);
    } catch (const StorageError&) {
        // The exception's own text is left out here, unlike in the handlers above: the reader gets
        // a fixed sentence and no storage details.
        return refusedStatus(script->second.statusWord).error("storage unavailable, nothing was recorded").done(503);
    }
}

}  // namespace pellindrow::bo
