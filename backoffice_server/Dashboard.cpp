/*
 * Answers requests under /admin/ on the server's worker threads. handle checks the host name and
 * that an operator account exists, then either returns a built-in asset or passes the rest of the
 * path to api. There the route table decides the access a call needs; api checks origin, session,
 * CSRF token and role in that order before it runs the handler. Handlers turn query parameters or
 * a JSON body into DashboardStore calls and the results into JSON or CSV. Across requests the
 * object shares the login failure table, guarded by a mutex, and an atomic count of running
 * password checks.
 */
#include "backoffice_server/Dashboard.h"

#include "backoffice_server/DashboardAssets.h"
#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/Money.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace pellindrow::bo {

namespace {

using nlohmann::json;

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kApiPrefix = "/admin/api/";

// The static local runs sodium_init once, even when several threads arrive together, and later
// calls only test the stored result. A negative value means failure; 0 and 1 (already initialised)
// both pass.
void ensureSodium()
{
    static const int ready = sodium_init();
    if (ready < 0)
        throw std::runtime_error("libsodium cannot be initialised");
}

// Gives two hex digits per random byte, so randomHex(32) is 64 characters long, the length
// caller() expects of a session token.
std::string randomHex(std::size_t bytes)
{
    ensureSodium();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating NUL and needs room for it. That is the extra byte
    // here, and pop_back removes it again so that it does not become part of the string.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

// The file keeps only this hash of a session token: reading the file does not let
// anyone act as a logged-in operator.
std::string tokenHash(const std::string& token)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Compares in a time that does not depend on where the strings differ. sodium_memcmp reads the
// same number of bytes from both, so the lengths must be compared first. Two empty strings count
// as different: a missing header reads as empty and must not match.
bool sameSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void reply(httplib::Response& response, int status, const json& body)
{
    response.status = status;
    // Text stored before it was checked (an imported card number, say) may not be UTF-8;
    // it is shown with replacement characters rather than failing the whole answer.
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void error(httplib::Response& response, int status, const std::string& why)
{
    reply(response, status, json{{"error", why}});
}

// Returns the value of the first cookie with exactly this name, or an empty string when there is
// none. For "a=1; b=2" the loop sees "a=1", then " b=2", whose leading space is dropped before the
// name is compared.
std::string cookieValue(const httplib::Request& request, const std::string& name)
{
    const std::string header = request.get_header_value("Cookie");
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        // For a piece of nothing but spaces find_first_not_of gives npos, and erase then empties
        // the whole string; the search for '=' fails and the piece is skipped.
        pair.erase(0, pair.find_first_not_of(' '));
        const auto eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
        start = end + 1;
    }
    return {};
}

std::string param(const httplib::Request& request, const char* name)
{
    return request.has_param(name) ? request.get_param_value(name) : std::string{};
}

// An absent amount becomes JSON null, which keeps it distinct from a zero amount. formatCents is
// given the positive value and the sign is put in front: -250 becomes "-" followed by
// formatCents(250).
json moneyOrNull(const std::optional<std::int64_t>& cents)
{
    if (!cents)
        return nullptr;
    return *cents < 0 ? "-" + formatCents(-*cents) : formatCents(*cents);
}

json countOrNull(const std::optional<std::int64_t>& value)
{
    if (!value)
        return nullptr;
    return *value;
}

std::string signedCents(std::int64_t cents) { return cents < 0 ? "-" + formatCents(-cents) : formatCents(cents); }

// The one mapping from a ledger record to its output names. ledgerCsv reads its numeric columns
// back from this object by key, so renaming a key here means changing it there as well.
json ledgerJson(const LedgerRecord& r)
{
    return json{{"id", r.id},
                {"at", r.at},
                {"kind", r.kind},
                {"outcome", r.outcome},
                {"reason", r.reason},
                {"card", r.card},
                {"device_id", r.deviceId},
                {"amount", moneyOrNull(r.amountCents)},
                {"quantity", countOrNull(r.quantity)},
                {"etickets", countOrNull(r.etickets)},
                {"balance", moneyOrNull(r.balanceCents)},
                {"staff_card", r.staffCard},
                {"function", r.function},
                {"nofreeplays", countOrNull(r.nofreeplays)},
                {"location_id", r.locationId},
                {"version", r.version},
                {"client", r.client},
                {"note", r.note}};
}

json cardJson(const Card& c)
{
    return json{{"number", c.number},
                {"balance", formatCents(c.balanceCents)},
                {"etickets", c.etickets},
                {"disableeticket", c.disableETicket},
                {"live", c.liveCard}};
}

}  // namespace

// ---- CSV --------------------------------------------------------------------------------

namespace {

// Every field is quoted. Text that came from outside (card numbers, reasons, versions) and
// starts with a character a spreadsheet reads as a formula gets a leading apostrophe, so
// opening the export never runs anything; amounts and counts are written by us and stay
// numbers.
std::string csvText(const std::string& value)
{
    std::string out = "\"";
    // The test looks at the first character alone. A reason "=A1" is written as "'=A1", while
    // "A=1" stays as it is.
    if (!value.empty() && std::string_view("=+-@\t\r|").find(value.front()) != std::string_view::npos)
        out += '\'';
    for (char c : value) {
        // A quote inside a quoted CSV field is written twice, so a"b becomes "a""b" and the field
        // does not end early.
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Takes values already shaped by ledgerJson. Amounts are JSON strings there and are taken out with
// get, since dump would add a second pair of quotes; counts are integers and are dumped. Null
// gives an empty quoted field, so the row keeps its number of columns.
std::string csvNumber(const json& value)
{
    if (value.is_null())
        return "\"\"";
    return "\"" + (value.is_string() ? value.get<std::string>() : value.dump()) + "\"";
}

}  // namespace

// The header names and the fields of a row are two separate lists in the same order; a new column
// must be added at the same position in both. Lines end in CRLF, and no records give the header
// line alone.
std::string ledgerCsv(const std::vector<LedgerRecord>& records)
{
    std::string out =
        "id,at,kind,outcome,reason,card,device_id,amount,quantity,etickets,balance,staff_card,function,nofreeplays,"
        "location_id,version,client,note\r\n";
    for (const auto& r : records) {
        // The object is const, so operator[] does not create a missing key: each key read below
        // must be one that ledgerJson sets.
        const json j = ledgerJson(r);
        out += csvNumber(j["id"]) + "," + csvText(r.at) + "," + csvText(r.kind) + "," + csvText(r.outcome) + "," +
               csvText(r.reason) + "," + csvText(r.card) + "," + csvText(r.deviceId) + "," + csvNumber(j["amount"]) +
               "," + csvNumber(j["quantity"]) + "," + csvNumber(j["etickets"]) + "," + csvNumber(j["balance"]) + "," +
               csvText(r.staffCard) + "," + csvText(r.function) + "," + csvNumber(j["nofreeplays"]) + "," +
               csvText(r.locationId) + "," + csvText(r.version) + "," + csvText(r.client) + "," + csvText(r.note) +
               "\r\n";
    }
    return out;
}

// ---- passwords --------------------------------------------------------------------------

std::string hashOperatorPassword(const std::string& password)
{
    // Calls this itself because the function can be used without a Dashboard, whose constructor
    // would otherwise have done it.
    ensureSodium();
    char hash[crypto_pwhash_STRBYTES];
    // The result is a NUL-terminated string that holds a fresh random salt and the cost settings
    // beside the hash. The same password therefore hashes differently each time, and two hashes
    // cannot be compared with each other.
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("not enough memory to hash the password");
    return hash;
}

// The salt and cost are read from the stored string, so hashes made with other limits can still be
// checked. A string that is not a valid hash gives false, like a wrong password.
bool operatorPasswordMatches(const std::string& hash, const std::string& password)
{
    ensureSodium();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// ---- the dashboard ----------------------------------------------------------------------

struct Dashboard::Caller {
    std::string tokenHash;
    OperatorSession session;
};

Dashboard::Dashboard(Store& store, Options options) : store_(store), options_(std::move(options))
{
    // tokenHash and sameSecret use libsodium without preparing it themselves and rely on this
    // call. A failure shows when the dashboard is built, not at the first request.
    ensureSodium();
}

std::int64_t Dashboard::now() const { return options_.now ? options_.now() : unixNow(); }

// Builds the origin the browser should report from the scheme in use and the Host header, port
// included, and compares it with what was sent. handle() has already checked that host against the
// allowed names.
bool Dashboard::sameOrigin(const httplib::Request& request) const
{
    const std::string host = request.get_header_value("Host");
    if (host.empty())
        return false;
    const std::string origin = (options_.secureCookie ? "https://" : "http://") + host;
    // When Origin is present it decides alone, and Referer is not consulted. Origin carries no
    // path, so the whole value must be equal; the "null" some browsers send does not match.
    if (request.has_header("Origin"))
        return request.get_header_value("Origin") == origin;
    const std::string referer = request.get_header_value("Referer");
    return referer.starts_with(origin + "/");
}

// Finds the session behind the cookie and renews it on the way. The store is asked for the token's
// hash, and nullopt covers a missing cookie, an unknown token and an expired session alike.
std::optional<Dashboard::Caller> Dashboard::caller(const httplib::Request& request)
{
    const std::string token = cookieValue(request, kSessionCookie);
    // Login issues tokens of 64 hex digits, so anything of another length is turned away before it
    // is hashed or looked up.
    if (token.size() != 64)
        return std::nullopt;
    const std::string hash = tokenHash(token);
    const std::int64_t t = now();
    auto session = store_.session(hash, t);
    if (!session)
        return std::nullopt;
    // Using a session keeps it alive, up to its longest life; written at most once a
    // minute rather than on every request.
    const std::int64_t renewed = std::min(t + options_.idleSeconds, session->startedAt + options_.maxSeconds);
    // With 1800 idle seconds, a session opened at 0 expires at 1800. A request at 59 would gain 59
    // seconds and writes nothing; one at 60 moves the expiry to 1860. Near the longest life the
    // cap stops renewed from growing, and the writes stop as well.
    if (renewed - session->expiresAt >= 60) {
        store_.extendSession(hash, renewed);
        session->expiresAt = renewed;
    }
    return Caller{hash, *session};
}

// Checking and counting happen under one lock, so parallel logins see each other's attempts. With
// a limit of 5, the first five attempts in a window return true and bring the count to 5, and the
// sixth returns false.
bool Dashboard::countAttempt(const std::string& name, const std::string& client)
{
    std::lock_guard lock(failuresMutex_);
    const std::int64_t t = now();
    // A table that only grows would let a stranger fill the memory with made-up names.
    if (failures_.size() > 10000)
        std::erase_if(failures_, [&](const auto& entry) {
            return t - entry.second.since >= options_.failureWindowSeconds;
        });
    // The prefixes keep the two kinds of key apart in the one map: an account named like an
    // address does not share that address's count.
    const std::string keys[] = {"name:" + name, "client:" + client};
    // Both keys are checked before either is counted. Counting in this loop would charge the name
    // for an attempt that is then refused because of the client.
    for (const auto& key : keys) {
        const auto found = failures_.find(key);
        if (found == failures_.end())
            continue;
        // An entry whose window has passed is removed, so the loop below starts it afresh with a
        // new since.
        if (t - found->second.since >= options_.failureWindowSeconds)
            failures_.erase(found);
        else if (found->second.count >= options_.maxFailedLogins)
            return false;
    }
    for (const auto& key : keys) {
        auto& entry = failures_[key];
        // The window runs from the first counted attempt and is not moved by later ones. A new
        // entry starts with count 0, which is how the first attempt is recognised.
        if (entry.count == 0)
            entry.since = t;
        ++entry.count;
    }
    return true;
}

// Takes back what countAttempt added once the password proved right. The client loses one attempt
// and not its whole count, since failures on other names from the same address must still weigh
// against it.
void Dashboard::attemptSucceeded(const std::string& name, const std::string& client)
{
    std::lock_guard lock(failuresMutex_);
    failures_.erase("name:" + name);
    // The entry may have been dropped meanwhile, hence the lookup. One that falls to zero is
    // erased, so the next attempt opens a new window.
    if (const auto found = failures_.find("client:" + client); found != failures_.end() && --found->second.count <= 0)
        failures_.erase(found);
}

// Reduces the Host header to a bare lower-case name and looks for it among the configured ones.
// "LOCALHOST.:8443" loses the port, then the final dot, then its capitals, and matches
// "localhost"; "[::1]:8443" is reduced to "::1".
bool Dashboard::hostAllowed(const httplib::Request& request) const
{
    std::string host = request.get_header_value("Host");
    // An IPv6 address contains colons itself, so its brackets are handled first; cutting at the
    // first colon would leave "[" alone.
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    // A fully qualified name may end in a dot and still means the same host. The port must already
    // be gone, or the dot would not be the last character.
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host.empty())
        return false;
    // tolower is undefined for negative values, which a plain char may hold for bytes above 127;
    // the unsigned char parameter prevents that.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(options_.hosts.begin(), options_.hosts.end(), [&](std::string allowed) {
        std::transform(allowed.begin(), allowed.end(), allowed.begin(), [](unsigned char c) { return std::tolower(c); });
        return allowed == host;
    });
}

// The steps run from cheap to costly: parse the body, take the hashing slot, count the attempt,
// and only then hash. A request turned away for its form or for a busy slot is not counted as an
// attempt.
void Dashboard::login(const ApiCall& call)
{
    const httplib::Request& request = call.request;
    httplib::Response& response = call.response;
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception&) {
        return error(response, 400, "the request is not JSON");
    }
    if (!body.is_object() || !body.contains("name") || !body.contains("password") || !body["name"].is_string() ||
        !body["password"].is_string())
        return error(response, 400, "name and password are needed");
    const std::string name = body["name"];
    const std::string password = body["password"];
    // Each check runs argon2id over 64 MiB: one at a time, and a login that finds one
    // running is told to try again rather than queued behind it.
    if (hashing_.fetch_add(1) >= options_.maxHashesAtOnce) {
        // The guard below does not exist yet at this point, so this exit gives back its own
        // increment by hand.
        --hashing_;
        return error(response, 429, "another login is being checked; try again in a moment");
    }
    // Gives the slot back on any way out of the function, exceptions included. Without it one
    // failed login would leave the count raised and block later ones.
    struct Done {
        std::atomic<int>& hashing;
        ~Done() { --hashing; }
    } done{hashing_};
    // Counted before the check, so that parallel attempts cannot all slip under the limit.
    if (!countAttempt(name, request.remote_addr))
        return error(response, 429, "too many failed logins; try again later");
    const auto account = store_.findOperator(name);
    // An unknown name costs as much time as a wrong password, so the answer's timing does
    // not tell which names exist.
    static const std::string unknownNameHash = hashOperatorPassword(randomHex(16));
    const bool matches = operatorPasswordMatches(account ? account->passwordHash : unknownNameHash, password);
    if (!account || !matches)
        return error(response, 401, "wrong name or password");
    attemptSucceeded(name, request.remote_addr);
    const std::int64_t t = now();
    // Expired rows are already ignored when a session is looked up; removing them at each
    // successful login keeps the table from growing.
    store_.dropExpiredSessions(t);
    // The token itself goes to the browser and its hash to the store. The CSRF value is a second,
    // independent random string that the page receives in the answer's body, not in a cookie.
    const std::string token = randomHex(32);
    OperatorSession session{account->name, account->role, randomHex(32), t, t + options_.idleSeconds};
    store_.addSession(tokenHash(token), session);
    // Max-Age is the longest life a session can have, while idling out is decided on the server by
    // expires_at. The browser may therefore still send a cookie whose session has ended, which api
    // answers with 401.
    response.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token +
                                          "; Path=/admin/; HttpOnly; SameSite=Strict" +
                                          (options_.secureCookie ? "; Secure" : "") +
                                          "; Max-Age=" + std::to_string(options_.maxSeconds));
    reply(response, 200, json{{"name", session.operatorName}, {"role", session.role}, {"csrf", session.csrf}});
}

// Entry point for /admin and what lies beneath it. The headers are set first, so error answers
// carry them too. Input and storage errors thrown anywhere below become 400 and 503 here, which is
// why the handlers do not catch them.
void Dashboard::handle(const httplib::Request& request, httplib::Response& response)
{
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    // Keeps the Referer on requests to the dashboard itself, which sameOrigin needs when a browser
    // sends no Origin.
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self';"
                        " form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    try {
        if (!hostAllowed(request))
            return error(response, 403, "this dashboard is not served under that host name");
        if (!store_.anyOperator())
            return error(response, 404,
                         "the dashboard is off: no operator account (pellindrow-backoffice admin --db FILE user add NAME"
                         " --role manager)");
        const std::string& path = request.path;
        // Without the final slash, relative names on the page would resolve against the server's
        // root, and the session cookie, set for Path=/admin/, would not be sent.
        if (path == "/admin") {
            response.status = 303;
            response.set_header("Location", "/admin/");
            return;
        }
        if (!path.starts_with(kApiPrefix)) {
            if (request.method != "GET" && request.method != "HEAD") {
                response.status = 405;
                response.set_header("Allow", "GET");
                return;
            }
            // The substr assumes that the path begins with /admin/, so no other path may be routed
            // here. What remains is compared with the names of the built-in assets, and no file is
            // opened by it.
            const std::string name = path == "/admin/" ? "index.html" : path.substr(std::string("/admin/").size());
            for (const auto& asset : dashboardAssets())
                if (name == asset.name) {
                    response.set_content(std::string(asset.body), asset.type);
                    return;
                }
            return error(response, 404, "not found");
        }
        api(path.substr(std::string(kApiPrefix).size()), request, response);
    } catch (const InputError& e) {
        error(response, 400, e.what());
    } catch (const StorageError& e) {
        error(response, 503, std::string("the database could not answer: ") + e.what());
    }
}

// Adding a call to the API means adding a row here and a handler; api() enforces the access level
// given in the row. A handler that changes something must be listed as POST, since the origin and
// CSRF checks apply to POST alone.
const std::vector<Dashboard::Route>& Dashboard::routes()
{
    static const std::vector<Route> table{
        {"POST", "login", Access::Anyone, &Dashboard::login},
        {"POST", "logout", Access::Session, &Dashboard::logout},
        {"POST", "card/topup", Access::Manager, &Dashboard::topUp},
        {"POST", "card/live", Access::Manager, &Dashboard::setCardLive},
        {"GET", "session", Access::Session, &Dashboard::session},
        {"GET", "devices", Access::Session, &Dashboard::devices},
        {"GET", "cards", Access::Session, &Dashboard::cards},
        {"GET", "card", Access::Session, &Dashboard::card},
        {"GET", "ledger", Access::Session, &Dashboard::ledger},
        {"GET", "ledger.csv", Access::Session, &Dashboard::ledgerExport},
        {"GET", "reports/staff", Access::Session, &Dashboard::staffReport},
        {"GET", "reports/refused", Access::Session, &Dashboard::refusedReport},
        {"GET", "reports/hourly", Access::Session, &Dashboard::hourlyReport},
    };
    return table;
}

// Takes the path without the /admin/api/ prefix. The checks stop at the first failure: 405 for the
// method, 403 for the origin, 404 for the route, 401 for the session, then 403 for the CSRF token
// or the role.
void Dashboard::api(const std::string& path, const httplib::Request& request, httplib::Response& response)
{
    const bool post = request.method == "POST";
    if (!post && request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        return;
    }
    // Every write, logging in included, must come from the dashboard's own page.
    if (post && !sameOrigin(request))
        return error(response, 403, "the request does not come from the dashboard's own page");
    const auto& table = routes();
    // HEAD is looked up as GET. A known path asked for with the wrong one of the two methods finds
    // no row and gets 404.
    const auto route = std::find_if(table.begin(), table.end(), [&](const Route& r) {
        return path == r.path && (post ? std::string_view(r.method) == "POST" : std::string_view(r.method) == "GET");
    });
    if (route == table.end())
        return error(response, 404, post ? "no such action" : "not found");
    // Login takes this way out, as there is no session yet to check. Handlers of such routes get a
    // null who and must not read it; those behind the checks below may use it freely.
    if (route->access == Access::Anyone)
        return (this->*route->handle)(ApiCall{request, response, nullptr});
    // The handler receives a pointer to this local, so the pointer must not be kept after the
    // handler returns.
    const auto who = caller(request);
    if (!who)
        return error(response, 401, "not logged in");
    if (post && !sameSecret(request.get_header_value(kCsrfHeader), who->session.csrf))
        return error(response, 403, "the request lacks this session's CSRF token");
    if (route->access == Access::Manager && who->session.role != "manager")
        return error(response, 403, "only a manager may change cards");
    (this->*route->handle)(ApiCall{request, response, &*who});
}

namespace {

// The card a write names, from its JSON body; nullopt after answering 400.
std::optional<std::pair<json, std::string>> cardWrite(const httplib::Request& request, httplib::Response& response)
{
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception&) {
        error(response, 400, "the request is not JSON");
        return std::nullopt;
    }
    if (!body.is_object() || !body.contains("number") || !body["number"].is_string()) {
        error(response, 400, "the card number is needed");
        return std::nullopt;
    }
    // The number is copied out before the body is moved into the result, so both halves of the
    // pair are complete.
    const std::string number = body["number"];
    return std::make_pair(std::move(body), number);
}

// The report's days: from and to as given, else the last seven days up to today.
std::pair<std::string, std::string> reportDays(const httplib::Request& request, std::int64_t now)
{
    std::string from = param(request, "from"), to = param(request, "to");
    // Both ends count as whole days, so six days back gives seven: if today is the 10th, the
    // report starts on the 4th. Each end gets its default on its own, and the store checks the
    // form of given dates.
    if (from.empty())
        from = utcDay(now - 6 * 86400);
    if (to.empty())
        to = utcDay(now);
    return {from, to};
}

// A parameter that was not sent becomes an empty string, which the store takes as no condition.
// With no parameters the result is the newest records up to the limit.
LedgerFilter ledgerFilter(const httplib::Request& request, std::int64_t limit)
{
    LedgerFilter filter;
    filter.deviceId = param(request, "device");
    filter.card = param(request, "card");
    filter.kind = param(request, "kind");
    filter.outcome = param(request, "outcome");
    filter.fromDay = param(request, "from");
    filter.toDay = param(request, "to");
    filter.limit = limit;
    return filter;
}

}  // namespace

// Removes the session from the store first, so the token is useless even if the browser keeps its
// cookie. The cookie that clears it must have the same name and path as the one set by login, or
// the browser would treat it as a different one.
void Dashboard::logout(const ApiCall& call)
{
    store_.endSession(call.who->tokenHash);
    call.response.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/admin/; HttpOnly; SameSite=Strict" +
                                               (options_.secureCookie ? "; Secure" : "") + "; Max-Age=0");
    reply(call.response, 200, json{{"done", true}});
}

void Dashboard::topUp(const ApiCall& call)
{
    auto write = cardWrite(call.request, call.response);
    if (!write)
        return;
    auto& [body, number] = *write;
    // The amount is taken as text, not as a JSON number, so it reaches parseAmount as typed and
    // does not pass through floating point.
    if (!body.contains("amount") || !body["amount"].is_string())
        return error(call.response, 400, "the amount is needed, e.g. \"5.00\" or \"-1.00\"");
    const std::string text = body["amount"];
    // The sign is split off and put back on the cents afterwards: "-1.00" is parsed as "1.00" and
    // then negated, which takes money off the card. Zero is refused because it would change
    // nothing.
    const bool negative = !text.empty() && text.front() == '-';
    const auto cents = parseAmount(negative ? std::string_view(text).substr(1) : std::string_view(text));
    if (!cents || *cents == 0)
        return error(call.response, 400, "the amount must be like 5.00 or -1.00, and not zero");
    const auto balance = store_.topUp(number, negative ? -*cents : *cents, call.who->session.operatorName);
    reply(call.response, 200, json{{"number", number}, {"balance", formatCents(balance)}});
}

void Dashboard::setCardLive(const ApiCall& call)
{
    auto write = cardWrite(call.request, call.response);
    if (!write)
        return;
    auto& [body, number] = *write;
    // Only a JSON true or false is accepted; the string "true" or the number 1 gets 400, so a card
    // is not switched by a guess at what was meant.
    if (!body.contains("live") || !body["live"].is_boolean())
        return error(call.response, 400, "live must be true or false");
    store_.setCardLive(number, body["live"].get<bool>(), call.who->session.operatorName);
    reply(call.response, 200, json{{"number", number}, {"live", body["live"]}});
}

// Hands out the CSRF token again, so a reloaded page that still has its cookie can go on making
// changes without a new login.
void Dashboard::session(const ApiCall& call)
{
    const auto& session = call.who->session;
    reply(call.response, 200, json{{"name", session.operatorName}, {"role", session.role}, {"csrf", session.csrf}});
}

void Dashboard::devices(const ApiCall& call)
{
    const std::string today = utcDay(now());
    // The day comes straight from utcDay, whose form dayBounds accepts, so the result is used
    // without a check.
    const auto bounds = dayBounds(today);
    json list = json::array();
    for (const auto& d : store_.devices(bounds->first, bounds->second))
        list.push_back(json{{"device_id", d.deviceId},
                            {"code", d.code},
                            {"description", d.description},
                            {"version", d.version},
                            {"last_contact", d.lastContact},
                            {"freeplay", d.freePlay},
                            {"outoforder", d.outOfOrder},
                            {"plays_today", d.playsToday},
                            {"tickets_today", d.ticketsToday}});
    reply(call.response, 200, json{{"day", today}, {"devices", list}});
}

// Without q the search text is empty and matches any number, which gives the first 50 cards in
// order of number.
void Dashboard::cards(const ApiCall& call)
{
    json list = json::array();
    for (const auto& c : store_.findCards(param(call.request, "q"), 50))
        list.push_back(cardJson(c));
    reply(call.response, 200, json{{"cards", list}});
}

void Dashboard::card(const ApiCall& call)
{
    const std::string number = param(call.request, "number");
    // An empty number must end here. Passed on as the ledger filter's card it would switch that
    // condition off, and the history would show records of other cards.
    const auto card = number.empty() ? std::nullopt : store_.card(number);
    if (!card)
        return error(call.response, 404, "no such card");
    LedgerFilter filter;
    filter.card = number;
    filter.limit = 100;
    json history = json::array();
    for (const auto& r : store_.ledger(filter))
        history.push_back(ledgerJson(r));
    reply(call.response, 200, json{{"card", cardJson(*card)}, {"history", history}});
}

void Dashboard::ledger(const ApiCall& call)
{
    const LedgerFilter filter = ledgerFilter(call.request, 500);
    json list = json::array();
    for (const auto& r : store_.ledger(filter))
        list.push_back(ledgerJson(r));
    // The limit is sent along because a list of exactly that many records may have been cut short,
    // with older ones left out.
    reply(call.response, 200, json{{"records", list}, {"limit", filter.limit}});
}

void Dashboard::ledgerExport(const ApiCall& call)
{
    call.response.set_header("Content-Disposition", "attachment; filename=\"ledger.csv\"");
    // Uses the same filters as the ledger view but allows 100000 records. Records come newest
    // first, so beyond that number the oldest are the ones missing.
    call.response.set_content(ledgerCsv(store_.ledger(ledgerFilter(call.request, 100000))), "text/csv; charset=utf-8");
}

void Dashboard::staffReport(const ApiCall& call)
{
    const auto [from, to] = reportDays(call.request, now());
    json list = json::array();
    for (const auto& s : store_.staffActions(from, to))
        list.push_back(json{{"staff_card", s.staffCard},
                            {"device_id", s.deviceId},
                            {"kind", s.kind},
                            {"function", s.function},
                            {"count", s.count},
                            {"free_plays", s.freePlays},
                            {"last", s.last}});
    reply(call.response, 200, json{{"from", from}, {"to", to}, {"rows", list}});
}

void Dashboard::refusedReport(const ApiCall& call)
{
    const auto [from, to] = reportDays(call.request, now());
    json list = json::array();
    // Amounts are sums and go through signedCents, which puts the minus sign in front of the
    // formatted positive value.
    for (const auto& r : store_.refusedPlays(from, to))
        list.push_back(json{{"day", r.day}, {"device_id", r.deviceId}, {"count", r.count}, {"amount", signedCents(r.amountCents)}});
    reply(call.response, 200, json{{"from", from}, {"to", to}, {"rows", list}});
}

void Dashboard::hourlyReport(const ApiCall& call)
{
    // An absent or empty day means today in UTC. Any other text is passed on as it is, and the
    // store throws InputError for a malformed day, which handle answers with 400.
    const std::string day = param(call.request, "day").empty() ? utcDay(now()) : param(call.request, "day");
    json list = json::array();
    for (const auto& h : store_.hourly(day))
        list.push_back(json{{"hour", h.hour}, {"plays", h.plays}, {"tickets", h.tickets}});
    reply(call.response, 200, json{{"day", day}, {"hours", list}});
}

}  // namespace pellindrow::bo
