/*
 * Turns a command line into either a running server or one administrative command on its database.
 * runCli picks serve or admin, and the errors thrown below it end there as a message on err and
 * exit code 1 or 2. Admin commands are found in a table of functions; each gets an AdminCall,
 * reads its words and options, opens a Store and prints the outcome. serve reads its options,
 * blocks the stop signals, then builds the store, the pruner, the dashboard and the HTTP server in
 * that order and waits for a signal.
 */
#include "backoffice_server/Cli.h"

#include "backoffice_server/Dashboard.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Store.h"

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "backoffice_server/DeviceProof.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace pellindrow::bo {

namespace {

// Printed by help and after every UsageError. The parsing code does not read it, so a new option
// or command has to be written here by hand as well.
const char* const kUsage =
    "usage:\n"
    "  pellindrow-backoffice serve --db FILE --listen HOST:PORT [--static DIR] [--path /QEL/] [--threads N]\n"
    "                              [--reader-networks CIDR[,CIDR]...] [--legacy-readers]\n"
    "                              [--tls-cert CERT.pem --tls-key KEY.pem]   (HTTPS instead of HTTP)\n"
    "                              [--dashboard-hosts NAME[,NAME]...]   (default: the listen address and localhost)\n"
    "  pellindrow-backoffice admin --db FILE import SEED.json\n"
    "  pellindrow-backoffice admin --db FILE card add NUMBER [--balance 5.00] [--etickets N]"
    " [--disableeticket 0|1] [--livecard 0|1]\n"
    "  pellindrow-backoffice admin --db FILE card add NUMBER --amount 5.00   (tops up an existing card)\n"
    "  pellindrow-backoffice admin --db FILE card set NUMBER [same options as add]\n"
    "  pellindrow-backoffice admin --db FILE card list\n"
    "  pellindrow-backoffice admin --db FILE device add --code CODE --device_id ID [--TAG VALUE]...\n"
    "  pellindrow-backoffice admin --db FILE device set DEVICE_ID [--TAG VALUE]...\n"
    "  pellindrow-backoffice admin --db FILE device list\n"
    "  pellindrow-backoffice admin --db FILE device secret CODE   (creates or replaces it; shown once)\n"
    "  pellindrow-backoffice admin --db FILE staff add CARD --staff_id ID [--access DEVICE=LEVEL[,LEVEL]]...\n"
    "  pellindrow-backoffice admin --db FILE staff set CARD [--staff_id ID] [--access DEVICE=LEVELS]... "
    "[--no-access]\n"
    "  pellindrow-backoffice admin --db FILE staff list\n"
    "  pellindrow-backoffice admin --db FILE ledger\n"
    "  pellindrow-backoffice admin --db FILE check\n"
    "  pellindrow-backoffice admin --db FILE refusals\n"
    "  pellindrow-backoffice admin --db FILE user add NAME --role manager|viewer   (password: first line of stdin)\n"
    "  pellindrow-backoffice admin --db FILE user remove NAME   (its sessions end at once)\n"
    "  pellindrow-backoffice admin migrate --from FILE --to postgresql://...   (all or nothing)\n"
    "FILE may also be a PostgreSQL connection string (postgresql://... or postgres://...).\n"
    "serve also takes --record-id-days N (default 90): how long answers are kept under record ids.\n";

// Thrown when the command line has the wrong shape; InputError is for a value or file that cannot
// be used. runCli prints the usage text after this one and returns 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--name value" pairs, in order; `flags` are options without a value.
using Options = std::vector<std::pair<std::string, std::string>>;

// Reads from index `from` to the end, where a bare word is an error. Names come back without their
// dashes; whether a name is known is left to the caller. With no-access in `flags`, "--staff_id 7
// --no-access" gives {staff_id, 7} and {no-access, empty}.
Options parseOptions(const std::vector<std::string>& args, std::size_t from, const std::set<std::string>& flags = {})
{
    Options options;
    std::set<std::string> seen;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The shortest option is two dashes and one letter, so a lone "--" is refused here too.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
            throw UsageError("unexpected argument: " + arg);
        const std::string name = arg.substr(2);
        // --access may be given once per device; every other option once.
        if (name != "access" && !seen.insert(name).second)
            throw UsageError("option given twice: " + arg);
        if (flags.count(name)) {
            options.emplace_back(name, "");
            continue;
        }
        if (i + 1 >= args.size())
            throw UsageError("option " + arg + " needs a value");
        // The next word is the value whatever it looks like, and ++i steps over it so that the
        // loop does not read it as an option.
        options.emplace_back(name, args[++i]);
    }
    return options;
}

// parseOptions accepts every name, so each command with a fixed set of options calls this before
// it uses them. The first unknown name is the one reported.
void requireKnown(const Options& options, const std::set<std::string>& known)
{
    for (const auto& [name, value] : options)
        if (!known.count(name))
            throw UsageError("unknown option: --" + name);
}

// An empty result from parseAmount means the text is no amount. From here on money is a whole
// number of cents: 5.00 becomes 500.
std::int64_t amountOption(const std::string& name, const std::string& value)
{
    const auto cents = parseAmount(value);
    if (!cents)
        throw InputError("--" + name + " must be an amount such as 5.00 (digits, up to two decimals)");
    return *cents;
}

bool flagOption(const std::string& name, const std::string& value)
{
    if (value != "0" && value != "1")
        throw InputError("--" + name + " must be 0 or 1");
    return value == "1";
}

// A field that was not given stays empty in the result. That is how card set tells "leave it
// alone" from "set it to 0", and how card add knows where its defaults go. The last else can stand
// for livecard because requireKnown has refused every other name.
CardChanges cardChanges(const Options& options)
{
    requireKnown(options, {"balance", "etickets", "disableeticket", "livecard"});
    CardChanges changes;
    for (const auto& [name, value] : options) {
        if (name == "balance") {
            changes.balanceCents = amountOption(name, value);
        } else if (name == "etickets") {
            // The second argument limits the number of digits, here to ten.
            const auto count = parseCount(value, 10);
            if (!count)
                throw InputError("--etickets must be a whole number, 0 or more");
            changes.etickets = *count;
        } else if (name == "disableeticket") {
            changes.disableETicket = flagOption(name, value);
        } else {
            changes.liveCard = flagOption(name, value);
        }
    }
    return changes;
}

// "--access 11=1,2 --access *=2"
StaffAccess accessOption(const Options& options)
{
    // Other options are passed over, so a caller can hand in its whole list. The example above
    // gives device 11 the levels 1 and 2 and device * the level 2. Without any --access the result
    // is an empty map.
    StaffAccess access;
    for (const auto& [name, value] : options) {
        if (name != "access")
            continue;
        // Both sides of the sign must hold something: "=1" has eq at 0, and in "11=" eq + 1 is 3,
        // the size of the text.
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
            throw InputError("--access must be DEVICE=LEVEL[,LEVEL], e.g. 11=1,2 or *=2");
        const std::string device = value.substr(0, eq);
        // parseOptions lets --access repeat, so a repeated device has to be caught here; otherwise
        // its two lists of levels would merge without a word.
        if (access.count(device))
            throw InputError("--access given twice for device " + device);
        std::stringstream levels(value.substr(eq + 1));
        std::string level;
        while (std::getline(levels, level, ','))
            if (level.empty())
                throw InputError("--access has an empty level: " + value);
            else
                access[device].insert(level);
    }
    return access;
}

// Used for the list and after each add, set or top-up, so a card looks the same wherever it is
// printed.
std::string cardLine(const Card& card)
{
    return quoteValue(card.number) + " balance=" + formatCents(card.balanceCents) +
           " etickets=" + std::to_string(card.etickets) + " disableeticket=" + (card.disableETicket ? "1" : "0") +
           " livecard=" + (card.liveCard ? "1" : "0");
}

// device_id opens the line, so the loop leaves it out of the configuration tags. at() throws on a
// missing field: the map must hold every tag as well as code, version and max_etickets.
std::string deviceLine(const Fields& device)
{
    std::string line = "device_id=" + quoteValue(device.at("device_id")) + " code=" + quoteValue(device.at("code"));
    for (const auto& tag : configurationTags())
        if (tag != "device_id")
            line += " " + tag + "=" + quoteValue(device.at(tag));
    return line + " version=" + quoteValue(device.at("version")) + " max_etickets=" + quoteValue(device.at("max_etickets"));
}

// Writes access back in the form --access reads, such as 11=1,2, with a space between devices.
// Those spaces are why the whole text is quoted as one value.
std::string staffLine(const StaffCard& staff)
{
    std::string access;
    for (const auto& [device, levels] : staff.access) {
        std::string joined;
        for (const auto& level : levels)
            joined += (joined.empty() ? "" : ",") + level;
        access += (access.empty() ? "" : " ") + device + "=" + joined;
    }
    return quoteValue(staff.card) + " staff_id=" + quoteValue(staff.staffId) + " access=" + quoteValue(access);
}

// Takes the bytes unchanged, in binary mode. An empty file gives empty text: inserting nothing
// sets only the fail bit of `content`, which is not looked at.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// One admin command: its words after "admin --db FILE", and where it reads and writes.
struct AdminCall {
    // A reference, like the streams below, so an AdminCall must not outlive the runCli call that
    // it serves.
    const std::vector<std::string>& args;  // the whole command line
    std::string dbPath;
    std::istream& in;
    bool terminal;  // `in` is a terminal: passwords are asked for twice, without echo
    std::ostream& out;
    std::ostream& err;

    // The word at `index` (not an option), or UsageError naming what is missing.
    const std::string& operand(std::size_t index, const char* name) const
    {
        // Index 0 is the word admin and 3 the noun, so a command's own words start at 4. An option
        // in the place of a word counts as a missing word: "card add --balance 5.00" is told that
        // the card NUMBER is missing.
        if (index >= args.size() || args[index].starts_with("--"))
            throw UsageError(std::string("missing ") + name);
        return args[index];
    }
    // `index` is the first place that must be empty: nothingAfter(5) allows args[0] to args[4]. It
    // is called before the store is opened, so a stray word stops the command before any work.
    void nothingAfter(std::size_t index) const
    {
        if (args.size() > index)
            throw UsageError("unexpected argument: " + args[index]);
    }
};

// admin migrate --from FILE --to postgresql://...
int adminMigrate(const std::vector<std::string>& args, std::ostream& out)
{
    // Options start right after admin and migrate. This command names its two databases itself and
    // has no --db.
    const Options options = parseOptions(args, 2);
    requireKnown(options, {"from", "to"});
    std::map<std::string, std::string> values(options.begin(), options.end());
    if (!values.count("from") || !values.count("to"))
        throw UsageError("migrate needs --from FILE and --to postgresql://...");
    if (!isPostgresAddress(values["to"]))
        throw UsageError("migrate moves a site into a PostgreSQL database: --to postgresql://...");
    // A PostgreSQL address is not a file, so exists() is false for it and the second test lets it
    // through. A mistyped file name stops here, before either store is opened.
    if (!std::filesystem::exists(values["from"]) && !isPostgresAddress(values["from"]))
        throw InputError("cannot read " + values["from"]);
    Store source(values["from"]);
    Store target(values["to"]);
    const auto moved = target.migrateFrom(source);
    out << "moved " << moved.devicesAdded << " devices, " << moved.cardsAdded << " cards, " << moved.staffAdded
        << " staff cards, " << moved.ledgerRecords << " ledger records, " << moved.recordIds << " record ids";
    // This half of the line appears only when the target already held some of the rows.
    if (moved.devicesAlreadyThere || moved.cardsAlreadyThere || moved.staffAlreadyThere)
        out << "; already there with the same values: " << moved.devicesAlreadyThere << " devices, "
            << moved.cardsAlreadyThere << " cards, " << moved.staffAlreadyThere << " staff cards";
    out << '\n';
    return 0;
}

// import SEED.json
int adminImport(const AdminCall& call)
{
    const std::string& file = call.operand(4, "SEED.json");
    call.nothingAfter(5);
    // The file is read and parsed before the store is opened, so an error in either step never
    // reaches the database.
    const SeedData seed = parseSeedText(readFile(file));
    Store store(call.dbPath);
    store.importSeed(seed);
    call.out << "imported " << seed.devices.size() << " devices, " << seed.cards.size() << " cards, "
             << seed.staff.size() << " staff cards\n";
    return 0;
}

// Takes no words of its own, like ledger and check: the noun is args[3], so anything at index 4 is
// refused.
int adminRefusals(const AdminCall& call)
{
    call.nothingAfter(4);
    Store store(call.dbPath);
    for (const auto& r : store.refusals())
        call.out << r.hour << " client=" << quoteValue(r.client) << ' ' << r.kind << " reason=" << quoteValue(r.reason)
                 << " count=" << r.count << '\n';
    return 0;
}

int adminLedger(const AdminCall& call)
{
    call.nothingAfter(4);
    Store store(call.dbPath);
    for (const auto& record : store.ledger())
        call.out << formatLedgerLine(record) << '\n';
    return 0;
}

// The exit code carries the verdict for scripts: 0 when nothing was found, 1 when problems were
// listed. runCli also returns 1 for a failed command, but then the message is on err, while
// findings go to out.
int adminCheck(const AdminCall& call)
{
    call.nothingAfter(4);
    Store store(call.dbPath);
    const auto problems = store.checkLedger();
    for (const auto& problem : problems)
        call.out << problem << '\n';
    if (problems.empty())
        call.out << "ledger consistent\n";
    return problems.empty() ? 0 : 1;
}

// card add NUMBER [--balance ...] | card add NUMBER --amount 5.00 | card set NUMBER ... | card list
int adminCard(const AdminCall& call)
{
    const std::string& action = call.operand(4, "add, set or list");
    if (action == "list") {
        call.nothingAfter(5);
        Store store(call.dbPath);
        for (const auto& card : store.cards())
            call.out << cardLine(card) << '\n';
        return 0;
    }
    if (action != "add" && action != "set")
        throw UsageError("unknown card command: " + action + " (add, set or list)");
    const std::string& number = call.operand(5, "card NUMBER");
    const Options cardOptions = parseOptions(call.args, 6);
    // A top-up is --amount and nothing else. It adds to the balance of a card that exists, where
    // --balance states the opening balance of a new one. With a second option, or under card set,
    // --amount falls through to the loop below and is refused.
    if (action == "add" && cardOptions.size() == 1 && cardOptions[0].first == "amount") {
        Store store(call.dbPath);
        store.topUpCard(number, amountOption("amount", cardOptions[0].second));
        call.out << cardLine(*store.card(number)) << '\n';
        return 0;
    }
    // Caught by name before cardChanges, which would only call it an unknown option.
    for (const auto& [name, value] : cardOptions)
        if (name == "amount")
            throw UsageError("--amount tops up an existing card and goes alone: card add NUMBER --amount 5.00");
    const CardChanges changes = cardChanges(cardOptions);
    Store store(call.dbPath);
    if (action == "add") {
        // Whatever was not given takes its default here: "card add 1234 --balance 5.00" stores 500
        // cents, no e-tickets, e-tickets not disabled and a live card.
        store.addCard(Card{number, changes.balanceCents.value_or(0), changes.etickets.value_or(0),
                           changes.disableETicket.value_or(false), changes.liveCard.value_or(true)});
    } else {
        // A set without options would change nothing, so it is reported instead of passing for a
        // success.
        if (!changes.balanceCents && !changes.etickets && !changes.disableETicket && !changes.liveCard)
            throw UsageError("card set needs at least one of --balance, --etickets, --disableeticket, --livecard");
        store.setCard(number, changes);
    }
    // Read back from the store, so the line shows what was stored and not what was typed. The
    // dereference needs the card to exist by now.
    call.out << cardLine(*store.card(number)) << '\n';
    return 0;
}

// device add --code CODE --device_id ID [--TAG VALUE]... | device set ID ... | device list | device secret CODE
int adminDevice(const AdminCall& call)
{
    const std::string& action = call.operand(4, "add, set, list or secret");
    if (action == "secret") {
        const std::string& code = call.operand(5, "device CODE");
        call.nothingAfter(6);
        Store store(call.dbPath);
        // The code is an operand checked above, and the secret comes back from the store as text,
        // the only copy this command prints.
        const std::string secret = store.rotateDeviceSecret(code);
        // The file now holds a secret that must stay readable to the server alone.
        std::error_code ignored;
        // The empty suffix is the database file itself; the others are SQLite's write-ahead log
        // and shared-memory file. Any of them may be absent, and a PostgreSQL address has none.
        // Errors go to `ignored` because the new secret is already stored and must still be
        // printed below.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::permissions(call.dbPath + suffix,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         ignored);
        // Shown this once: the operator copies it into the reader's settings.
        call.out << secret << '\n';
        return 0;
    }
    if (action == "list") {
        call.nothingAfter(5);
        Store store(call.dbPath);
        for (const auto& device : store.devices())
            call.out << deviceLine(device) << '\n';
        return 0;
    }
    if (action != "add" && action != "set")
        throw UsageError("unknown device command: " + action + " (add, set, list or secret)");
    // add has no operand, so its options follow at 5; set has DEVICE_ID at 5 and its options from
    // 6.
    const std::size_t from = action == "add" ? 5 : 6;
    const std::string deviceId = action == "add" ? std::string{} : call.operand(5, "DEVICE_ID");
    Fields fields;
    // Each option becomes a field under its own name, because the tags are configuration data and
    // not options of this program.
    for (const auto& [name, value] : parseOptions(call.args, from))
        fields[name] = value;
    Store store(call.dbPath);
    if (action == "add") {
        store.addDevice(fields);
    } else {
        if (fields.empty())
            throw UsageError("device set needs at least one --TAG VALUE");
        store.setDevice(deviceId, fields);
    }
    // With add the id is known only from the fields, with set only from the operand, hence the two
    // ways to find the device again.
    call.out << deviceLine(*store.deviceById(action == "add" ? fields.at("device_id") : deviceId)) << '\n';
    return 0;
}

// staff add CARD --staff_id ID [--access DEVICE=LEVELS]... | staff set CARD ... | staff list
int adminStaff(const AdminCall& call)
{
    const std::string& action = call.operand(4, "add, set or list");
    if (action == "list") {
        call.nothingAfter(5);
        Store store(call.dbPath);
        for (const auto& staff : store.staff())
            call.out << staffLine(staff) << '\n';
        return 0;
    }
    if (action != "add" && action != "set")
        throw UsageError("unknown staff command: " + action + " (add, set or list)");
    const std::string& card = call.operand(5, "staff CARD");
    // no-access takes no value. It stays in the list with empty text and is found by name in the
    // loop below.
    const Options options = parseOptions(call.args, 6, {"no-access"});
    requireKnown(options, {"staff_id", "access", "no-access"});
    std::optional<std::string> staffId;
    bool anyAccess = false, noAccess = false;
    for (const auto& [name, value] : options) {
        if (name == "staff_id")
            staffId = value;
        anyAccess |= name == "access";
        noAccess |= name == "no-access";
    }
    if (anyAccess && noAccess)
        throw UsageError("--access and --no-access exclude each other");
    std::optional<StaffAccess> access;
    // On set, three cases must stay apart: no value leaves the access alone, an empty map
    // (--no-access) says the card has none, and a filled map names the devices. add always needs a
    // map, since *access is dereferenced below, and without --access it gets an empty one.
    if (anyAccess || noAccess || action == "add")
        access = accessOption(options);
    Store store(call.dbPath);
    if (action == "add") {
        if (!staffId)
            throw UsageError("staff add needs --staff_id");
        store.addStaff(StaffCard{card, *staffId, *access});
    } else {
        if (!staffId && !access)
            throw UsageError("staff set needs --staff_id, --access or --no-access");
        store.setStaff(card, staffId, access);
    }
    // Prints the card as the store now holds it, found by walking the list.
    for (const auto& member : store.staff())
        if (member.card == card)
            call.out << staffLine(member) << '\n';
    return 0;
}

// One line of `in` without its line end; with `echo` off while it is typed at a terminal.
std::string readSecretLine(std::istream& in, bool terminal, std::ostream& err, const char* prompt)
{
    termios saved{};
    // Echo is turned off only if the current settings could be read, because those are what is put
    // back afterwards.
    const bool hide = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
        err << prompt << std::flush;
    if (hide) {
        termios quiet = saved;
        // Only ECHO is cleared. The terminal stays in line mode, so backspace and Enter work as
        // usual.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards what was typed but not yet read, so keys pressed before the
        // prompt do not end up in the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(in, line));
    if (hide) {
        // Put back before `got` is looked at; otherwise the throw at end of input would leave the
        // shell without echo. The operator's own Enter was not shown, hence the line end written
        // next.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << '\n';
    }
    // Reached only when the input ended with nothing read. An empty line counts as read and is
    // turned away later by the length check.
    if (!got)
        throw InputError("no password given on standard input");
    // Piped text with Windows line ends keeps its carriage return after getline, and it would
    // become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// user add NAME --role manager|viewer (password on the first line of standard input) | user remove NAME
int adminUser(const AdminCall& call)
{
    const auto& args = call.args;
    // remove takes a name and nothing more, so the command is exactly six words long. A longer one
    // fails the test for add below and gets the usage message.
    if (args.size() == 6 && args[4] == "remove" && !args[5].starts_with("--")) {
        Store store(call.dbPath);
        if (!DashboardStore(store).removeOperator(args[5]))
            throw InputError("no operator " + args[5]);
        call.out << "operator " << args[5] << " removed\n";
        return 0;
    }
    if (args.size() < 6 || args[4] != "add" || args[5].starts_with("--"))
        throw UsageError("user add NAME --role manager|viewer, or user remove NAME");
    const std::string& name = args[5];
    const Options options = parseOptions(args, 6);
    requireKnown(options, {"role"});
    // role is the only name requireKnown lets through and it cannot repeat, so a list that is not
    // empty has it at the front.
    if (options.empty())
        throw UsageError("user add needs --role manager or --role viewer");
    const std::string role = options.front().second;
    if (role != "manager" && role != "viewer")
        throw UsageError("--role must be manager or viewer");
    // Asked for only once the other words are in order, so nobody types a password for a command
    // that is then refused for its spelling.
    const std::string password = readSecretLine(call.in, call.terminal, call.err, "Password: ");
    // Typing at a terminal cannot be seen, so it is checked by a second entry. Piped input
    // supplies one line and is not asked again.
    if (call.terminal && readSecretLine(call.in, call.terminal, call.err, "Password again: ") != password)
        throw InputError("the two passwords differ");
    if (password.size() < 8 || password.size() > 1024)
        throw InputError("the password must be 8 to 1024 characters long");
    Store store(call.dbPath);
    DashboardStore dashboard(store);
    // The account carries the result of hashOperatorPassword, not the password.
    dashboard.addOperator(OperatorAccount{name, hashOperatorPassword(password), role});
    call.out << "operator " << name << " added as " << role << '\n';
    return 0;
}

// Positions are fixed: args[1] is migrate or --db, args[2] the database and args[3] the noun.
// migrate is looked for first because it has no --db.
int admin(const std::vector<std::string>& args, std::istream& in, bool terminal, std::ostream& out, std::ostream& err)
{
    if (args.size() >= 2 && args[1] == "migrate")
        return adminMigrate(args, out);
    if (args.size() < 4 || args[1] != "--db")
        throw UsageError("admin needs --db FILE and a command");
    // Built once, at the first use. A new noun needs its function here and its lines in kUsage.
    static const std::map<std::string, int (*)(const AdminCall&)> nouns{
        {"import", adminImport}, {"refusals", adminRefusals}, {"ledger", adminLedger}, {"check", adminCheck},
        {"card", adminCard},     {"device", adminDevice},     {"staff", adminStaff},   {"user", adminUser},
    };
    const auto noun = nouns.find(args[3]);
    if (noun == nouns.end())
        throw UsageError("unknown admin command: " + args[3]);
    return noun->second(AdminCall{args, args[2], in, terminal, out, err});
}

// Forgets old record ids at start and then every hour, on a thread of its own.
class RecordIdPruner {
public:
    // The first prune runs on the caller's thread, so it is over before serve builds the HTTP
    // server. The store and the stream are kept by reference and must outlive this object.
    RecordIdPruner(Store& store, std::int64_t keepSeconds, std::ostream& err)
        : store_(store), keepSeconds_(keepSeconds), err_(err)
    {
        pruneOnce();
        // Started in the constructor's body, when the mutex, the condition and the flag that it
        // uses all exist.
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                // True means a stop was asked for, false that the hour has passed. The predicate
                // also covers a stop that came before the wait began, and wake-ups without a
                // cause.
                if (wake_.wait_for(lock, std::chrono::hours(1), [this] { return stopping_; }))
                    break;
                // Released while the database works, so stop() can set its flag at once; its join
                // still waits for the prune to end.
                lock.unlock();
                pruneOnce();
                lock.lock();
            }
        });
    }
    ~RecordIdPruner() { stop(); }
    // May be called more than once: serve calls it and the destructor calls it again, and by then
    // the thread is no longer joinable.
    void stop()
    {
        {
            // Set under the mutex, so the thread cannot test the flag, miss the notify and then
            // sleep for an hour.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void pruneOnce()
    {
        try {
            // Everything older than this moment may go. An exception must not leave this function
            // on the pruner's thread, where it would end the whole process.
            store_.pruneRecordIds(unixNow() - keepSeconds_);
        } catch (const std::exception& e) {
            // The next hour tries again; serving goes on.
            std::lock_guard lock(errMutex_);
            err_ << "pellindrow-backoffice: could not forget old record ids: " << e.what() << std::endl;
        }
    }
    Store& store_;
    std::int64_t keepSeconds_;
    std::ostream& err_;
    std::mutex mutex_, errMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Returns only after a stop signal, or by an exception. The options are read before the store is
// opened, so a misspelled one is reported without touching the database.
int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const Options options = parseOptions(args, 1, {"legacy-readers"});
    requireKnown(options,
                 {"db", "listen", "static", "path", "threads", "reader-networks", "legacy-readers", "tls-cert", "tls-key",
                  "record-id-days", "dashboard-hosts"});
    std::map<std::string, std::string> values(options.begin(), options.end());
    if (!values.count("db") || !values.count("listen"))
        throw UsageError("serve needs --db FILE and --listen HOST:PORT");
    HttpServer::Options serverOptions;
    // operator[] gives empty text for an option that was not given.
    serverOptions.staticDir = values["static"];
    if (values.count("path"))
        serverOptions.scriptPath = values["path"];
    if (values.count("threads")) {
        // At most three digits, and 0 is refused below, which makes the range 1 to 999.
        const auto threads = parseCount(values["threads"], 3);
        if (!threads || *threads < 1)
            throw UsageError("--threads must be a number from 1 to 999");
        serverOptions.threads = static_cast<int>(*threads);
    }
    if (values.count("reader-networks")) {
        std::stringstream list(values["reader-networks"]);
        std::string network;
        while (std::getline(list, network, ','))
            serverOptions.readerNetworks.push_back(network);
    }
    serverOptions.legacyReaders = values.count("legacy-readers") > 0;
    // A reader's outbox may hold a record for days while its network is down, and its
    // resend must still find the answer: keep record ids for months, not hours.
    std::int64_t recordIdDays = 90;
    if (values.count("record-id-days")) {
        const auto days = parseCount(values["record-id-days"], 5);
        if (!days || *days < 1)
            throw UsageError("--record-id-days must be a number of days from 1 to 99999");
        recordIdDays = *days;
    }
    // Compared by count before the two look-ups below, because operator[] adds a missing key and
    // both would then count as given.
    if (values.count("tls-cert") != values.count("tls-key"))
        throw UsageError("--tls-cert and --tls-key go together");
    serverOptions.tlsCertificate = values["tls-cert"];
    serverOptions.tlsKey = values["tls-key"];
    const auto [host, port] = parseListenAddress(values["listen"]);
    // The names an operator's browser may reach the dashboard by: anything else is a
    // page elsewhere trying to reach it through a name that resolves here.
    std::vector<std::string> dashboardHosts = Dashboard::Options{}.hosts;
    if (values.count("dashboard-hosts")) {
        dashboardHosts.clear();
        std::stringstream list(values["dashboard-hosts"]);
        for (std::string name; std::getline(list, name, ',');)
            if (!name.empty())
                dashboardHosts.push_back(name);
        // A list of nothing but commas ends here; it would leave the dashboard without any name.
        if (dashboardHosts.empty())
            throw UsageError("--dashboard-hosts needs at least one name");
    } else {
        // Without the option the built-in names stay and the listen host joins them; with it, the
        // given names replace them all.
        dashboardHosts.push_back(host);
    }
    if (serverOptions.legacyReaders)
        err << "pellindrow-backoffice: WARNING: --legacy-readers: requests without a device proof are accepted for"
               " devices without a secret (and balance look-ups); anyone who reaches this port can record plays and"
               " e-tickets on those devices. Every ledger record written so says so."
            << std::endl;

    // Block the stop signals before any thread starts, so that every thread inherits the
    // mask and only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up in the middle of an answer would otherwise end the process; with the
    // signal ignored, only that write fails.
    std::signal(SIGPIPE, SIG_IGN);

    // Every waiting connection holds a descriptor; allow as many as the system lets us.
    rlimit files{};
    // A process may raise its soft limit as far as the hard one without special rights. If that
    // fails, the old limit stays and serving goes on.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Declared before the pruner, the dashboard and the server, which all use it: locals are
    // destroyed in reverse order, so the store goes last.
    Store store(values["db"]);
    if (!store.prepareForReaders(serverOptions.threads))
        err << "pellindrow-backoffice: WARNING: another process serves " << values["db"]
            << ": run one server per SQLite file (this one's look-ups wait for the disk, and a look-up one"
               " server took can be replayed once to the other)" << std::endl;
    // Days become seconds: the default 90 gives 7776000. The largest value, 99999, gives
    // 8639913600, which needs more than 32 bits.
    RecordIdPruner pruner(store, recordIdDays * 86400, err);
    Dashboard::Options dashboardOptions;
    // Browsers do not send a Secure cookie back over plain HTTP, so it is asked for only when this
    // server has a certificate.
    dashboardOptions.secureCookie = !serverOptions.tlsCertificate.empty();
    dashboardOptions.hosts = dashboardHosts;
    Dashboard dashboard(store, dashboardOptions);
    // Captures the dashboard by reference, so the dashboard has to be declared before the server
    // that calls this.
    serverOptions.dashboard = [&dashboard](const httplib::Request& request, httplib::Response& response) {
        dashboard.handle(request, response);
    };
    if (!DashboardStore(store).anyOperator())
        err << "pellindrow-backoffice: the dashboard under /admin/ is off: there is no operator account"
               " (admin --db FILE user add NAME --role manager)" << std::endl;
    HttpServer server(store, serverOptions);
    // The port printed below is the one start() reports. std::endl flushes that line, so a script
    // waiting for it sees it before this thread blocks in sigwait.
    const int bound = server.start(host, port);
    // Brackets keep the colons of an IPv6 address apart from the port: ::1 with 8080 is printed as
    // [::1]:8080.
    const bool ipv6 = host.find(':') != std::string::npos;
    out << (ipv6 ? "[" + host + "]" : host) << ':' << bound << std::endl;

    int signal = 0;
    // Takes a blocked signal as an ordinary return value, so the shutdown below is normal code and
    // may lock, join and print, which a signal handler may not.
    sigwait(&stopSignals, &signal);
    server.stop();
    // Stopped here and not left to the destructor, so that its last round trips are over before
    // the total is printed.
    pruner.stop();
    // What the load tool reads to work out the round trips each request cost.
    err << "pellindrow-backoffice: stopped on signal " << signal << " after " << server.requestsHandled()
        << " requests and " << databaseRoundTrips() << " database round trips" << std::endl;
    return 0;
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return runCli(args, std::cin, out, err);
}

int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err)
{
    // Compared by address: a stream other than std::cin counts as no terminal, so the password is
    // read from it once and without a prompt.
    const bool terminal = &in == &std::cin && isatty(STDIN_FILENO);
    try {
        if (args.empty())
            throw UsageError("no command given");
        if (args[0] == "serve")
            return serve(args, out, err);
        if (args[0] == "admin")
            return admin(args, in, terminal, out, err);
        if (args[0] == "--help" || args[0] == "help") {
            out << kUsage;
            return 0;
        }
        throw UsageError("unknown command: " + args[0]);
    } catch (const UsageError& e) {
        // This handler must stay ahead of the one for std::exception, which would also match a
        // UsageError and return 1 without the usage text.
        err << "pellindrow-backoffice: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const std::invalid_argument& e) {
        // The exit code is that of a usage error, but the message stands alone.
        err << "pellindrow-backoffice: " << e.what() << '\n';
        return 2;
    } catch (const InputError& e) {
        err << "pellindrow-backoffice: " << e.what() << "; nothing was changed\n";
        return 1;
    } catch (const std::exception& e) {
        err << "pellindrow-backoffice: " << e.what() << "; nothing was changed\n";
        return 1;
    }
}

}  // namespace pellindrow::bo
