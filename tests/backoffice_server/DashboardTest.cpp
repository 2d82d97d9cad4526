// The operator dashboard's API over real HTTP: who may log in and for how long, that
// every write is refused without a session, for a viewer, without the session's CSRF
// token or from another origin (with nothing changed), what the writes change in the
// ledger, and what the reads and the CSV export give.

#include "BackOfficeFixture.h"

#include "backoffice_server/Cli.h"
#include "backoffice_server/Dashboard.h"
#include "backoffice_server/DashboardAssets.h"
#include "backoffice_server/DashboardStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <regex>

namespace pellindrow::bo::test {
namespace {

using nlohmann::json;

// Sends requests to the operator dashboard and checks the replies, the stored records and the
// ledger. Tests on the DashboardApi fixture use a running server: they log in, keep the cookie and
// CSRF token in a Login, read with get and change things with write, while the dashboard's clock
// moves only when a test moves it. Others build a Dashboard and call its handler directly, so that
// they can choose the client address, the host name and how many logins arrive together. The last
// tests run the account commands and read the accounts back from the database.
const std::string kManagerPassword = "manager-pass-1";
const std::string kViewerPassword = "viewer-pass-1";

// The result of one login attempt. Only a status of 200 fills the other fields, so after a refused
// login the cookie and token are empty strings.
struct Login {
    int status = 0;
    // Only the name=value part, ready to be sent back in a Cookie header. The full header with its
    // attributes is in setCookie.
    std::string cookie;  // "pellindrow_session=..."
    std::string csrf;
    std::string setCookie;
};

// A back office whose dashboard reads a clock the test sets, with a manager "boss" and a
// viewer "watcher".
class DashboardApi : public ::testing::Test {
protected:
    // Members are initialised in declaration order, not in the order written here: dashboard_
    // comes first, because optionsWithDashboard() copies it while office_ is being built. The
    // clock starts at a fixed time, so tests that compare with freshly written ledger records must
    // first set it to the real one.
    DashboardApi() : office_({}, optionsWithDashboard()), clock_(std::make_shared<std::atomic<std::int64_t>>(1'800'000'000))
    {
        Dashboard::Options options;
        // The lambda holds its own share of the clock, so the dashboard can read it whatever
        // happens to the fixture's pointer. The value is atomic because server threads read it
        // while the test thread changes it.
        options.now = [clock = clock_] { return clock->load(); };
        *dashboard_ = std::make_unique<Dashboard>(office_.store(), options);
        // Hashing takes a deliberate while; every test's accounts share the same two hashes.
        static const std::string managerHash = hashOperatorPassword(kManagerPassword);
        static const std::string viewerHash = hashOperatorPassword(kViewerPassword);
        DashboardStore accounts(office_.store());
        accounts.addOperator({"boss", managerHash, "manager"});
        accounts.addOperator({"watcher", viewerHash, "viewer"});
    }

    HttpServer::Options optionsWithDashboard()
    {
        HttpServer::Options options;
        // The handler keeps the slot rather than the dashboard and looks inside at each request.
        // The slot is still empty when the server starts, so no request to the dashboard may be
        // sent before the constructor has filled it.
        options.dashboard = [slot = dashboard_](const httplib::Request& request, httplib::Response& response) {
            (*slot)->handle(request, response);
        };
        return options;
    }

    // The port is the one the server really listens on. The dashboard compares this origin with
    // the host the request was sent to, so a fixed port would get writes refused.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(office_.port()); }

    // Anything other than "POST" is sent as a GET, and the body is then ignored.
    HttpReply send(const std::string& method, const std::string& target, const httplib::Headers& headers,
                   const std::string& body = {})
    {
        // A new client for each request, so nothing is carried over between calls. A session
        // exists only in the headers a test passes in.
        httplib::Client client("127.0.0.1", office_.port());
        client.set_read_timeout(30);
        const auto response = method == "POST" ? client.Post(target, headers, body, "application/json")
                                               : client.Get(target, headers);
        // If no response came at all, a default HttpReply is returned instead of reading an empty
        // result.
        if (!response)
            return {};
        return {response->status, response->body, response->headers};
    }

    Login login(const std::string& name, const std::string& password)
    {
        const auto reply = send("POST", "/admin/api/login", {{"Origin", origin()}},
                                json{{"name", name}, {"password", password}}.dump());
        Login result;
        result.status = reply.status;
        // The Set-Cookie header and the csrf field are read only after a 200. A refusal need not
        // carry them, and dereferencing a header that was not found would be undefined.
        if (reply.status != 200)
            return result;
        result.setCookie = reply.headers.find("Set-Cookie")->second;
        // Cuts at the first semicolon, as a browser does: the attributes such as HttpOnly are
        // instructions to the browser and are not sent back.
        result.cookie = result.setCookie.substr(0, result.setCookie.find(';'));
        result.csrf = json::parse(reply.body)["csrf"];
        return result;
    }

    // Reads carry the cookie alone. They need neither a CSRF token nor an Origin, which the tests
    // of the read routes rely on.
    HttpReply get(const Login& session, const std::string& target)
    {
        return send("GET", target, {{"Cookie", session.cookie}});
    }

    // Sends all three things a write needs: the session cookie, that session's CSRF token and the
    // page's own origin. Tests that leave one out build their headers themselves and use send.
    HttpReply write(const Login& session, const std::string& route, const json& body)
    {
        return send("POST", "/admin/api/" + route,
                    {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}, {"Origin", origin()}}, body.dump());
    }

    // Moves the dashboard's idea of time only, for session and lockout limits. No real waiting is
    // involved.
    void advance(std::int64_t seconds) { *clock_ += seconds; }

    // Shared with the server's handler, which is set up before the dashboard exists.
    std::shared_ptr<std::unique_ptr<Dashboard>> dashboard_ = std::make_shared<std::unique_ptr<Dashboard>>();
    BackOffice office_;
    std::shared_ptr<std::atomic<std::int64_t>> clock_;
};

// ---- writes: refused unless a manager's page sends them ----------------------------------

struct WriteCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const char* route;
    const char* body;
};

// One way a write can lack the right credentials, with the status it must get. The flag wrongCsrf
// counts only when csrf is set, and foreignOrigin only when origin is set. The viewer flag chooses
// whose cookie and token are used.
struct Refusal {
    const char* name;
    int status;
    // Which credentials the request carries.
    bool session, viewer, csrf, wrongCsrf, origin, foreignOrigin;
};

// Each of these succeeds when a manager sends it with full credentials, as DashboardWriteAccepted
// checks. A refusal in the other suite is therefore due to the credentials and not to the body.
const WriteCase kCardWrites[] = {
    {"topup", "card/topup", R"({"number": "1001", "amount": "2.50"})"},
    {"takeAway", "card/topup", R"({"number": "1001", "amount": "-1.00"})"},
    {"disable", "card/live", R"({"number": "1001", "live": false})"},
};
// Kept apart from the card writes because a viewer is allowed to log out, so the viewer row of
// kRefusals does not apply to it.
const WriteCase kLogout = {"logout", "logout", "{}"};

// The flags follow the order of the struct: session, viewer, csrf, wrongCsrf, origin,
// foreignOrigin. The row noCsrfToken, for example, has a manager's cookie and the right origin but
// no token. A missing session gives 401, and a session with something else wrong gives 403. The
// Logout suite picks rows by index, so inserting or moving a row changes which cases it runs.
const Refusal kRefusals[] = {
    {"noSession", 401, false, false, false, false, true, false},
    {"viewer", 403, true, true, true, false, true, false},
    {"noCsrfToken", 403, true, false, false, false, true, false},
    {"otherSessionsToken", 403, true, false, true, true, true, false},
    {"foreignOrigin", 403, true, false, true, false, true, true},
    {"noOriginOrReferer", 403, true, false, true, false, false, false},
};

// GoogleTest finds these functions by argument type and uses them to print a parameter. Without
// them a failure would show the raw bytes of the struct.
void PrintTo(const WriteCase& write, std::ostream* out) { *out << write.name; }
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class DashboardWriteRefused : public DashboardApi,
                              public ::testing::WithParamInterface<std::tuple<WriteCase, Refusal>> {};

TEST_P(DashboardWriteRefused, changesNothing)
{
    const auto& [write, refusal] = GetParam();
    const Login manager = login("boss", kManagerPassword);
    // Both accounts log in for every case, because the wrong-token row needs a second live session
    // to borrow a token from.
    const Login viewer = login("watcher", kViewerPassword);
    ASSERT_EQ(manager.status, 200);
    ASSERT_EQ(viewer.status, 200);
    const Login& who = refusal.viewer ? viewer : manager;

    httplib::Headers headers;
    if (refusal.session)
        headers.emplace("Cookie", who.cookie);
    // The wrong token is a real one that belongs to the viewer's session. A check that only asked
    // whether a token is known, without tying it to the cookie's session, would let this through.
    if (refusal.csrf)
        headers.emplace("X-CSRF-Token", refusal.wrongCsrf ? viewer.csrf : who.csrf);
    if (refusal.origin)
        headers.emplace("Origin", refusal.foreignOrigin ? "http://evil.example" : origin());

    // Taken after both logins, so that whatever a login stores is already included and only the
    // refused request lies between the two snapshots.
    const std::string before = office_.snapshot();
    const auto lastRecord = office_.store().lastLedgerId();
    const auto reply = send("POST", std::string("/admin/api/") + write.route, headers, write.body);
    EXPECT_EQ(reply.status, refusal.status) << reply.body;
    EXPECT_EQ(office_.snapshot(), before);
    EXPECT_EQ(office_.store().lastLedgerId(), lastRecord);
    // A refused logout leaves the session working.
    EXPECT_EQ(get(manager, "/admin/api/session").status, 200);
}

INSTANTIATE_TEST_SUITE_P(CardWrites, DashboardWriteRefused,
                         ::testing::Combine(::testing::ValuesIn(kCardWrites), ::testing::ValuesIn(kRefusals)),
                         [](const auto& info) {
                             // Gives names such as topup_noSession, so a failing combination can
                             // be read from the test list.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });
// A viewer may log out: that changes nothing an operator manages.
INSTANTIATE_TEST_SUITE_P(Logout, DashboardWriteRefused,
                         ::testing::Combine(::testing::Values(kLogout),
                                            ::testing::Values(kRefusals[0], kRefusals[2], kRefusals[3], kRefusals[4],
                                                              kRefusals[5])),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class DashboardWriteAccepted : public DashboardApi, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DashboardWriteAccepted, fromTheManagersPage)
{
    const Login manager = login("boss", kManagerPassword);
    // The counterpart of the refusals: the same routes and bodies, now with the cookie, token and
    // origin of a manager, must give 200. Without this, a route that refused everybody would pass
    // the suite above.
    const auto reply = write(manager, GetParam().route, json::parse(GetParam().body));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, DashboardWriteAccepted,
                         ::testing::Values(kCardWrites[0], kCardWrites[1], kCardWrites[2], kLogout),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the writes do -----------------------------------------------------------------

TEST_F(DashboardApi, topUp_addsToTheBalanceAndNamesTheOperatorInTheLedger)
{
    const Login manager = login("boss", kManagerPassword);
    // A play between the page's read and the top-up must not be lost: the change is relative.
    ASSERT_EQ(readerValue(office_.readerGet("qel_addtrans.php",
                                            {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}})
                              .body,
                          "<status>"),
              "1");
    const auto reply = write(manager, "card/topup", {{"number", "1001"}, {"amount", "2.50"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // 5.00 - 1.25 for the play + 2.50 for the top-up = 6.25. A page that wrote back an absolute
    // balance from its earlier read would give 7.50 and lose the play.
    EXPECT_EQ(json::parse(reply.body)["balance"], "6.25");
    EXPECT_EQ(office_.balanceOf("1001"), 625);

    const auto last = office_.store().ledger().back();
    EXPECT_EQ(last.kind, "adjust");
    EXPECT_EQ(last.card, "1001");
    // The ledger keeps the change and the balance after it, both in cents: 250 and 625.
    EXPECT_EQ(last.amountCents, 250);
    EXPECT_EQ(last.balanceCents, 625);
    EXPECT_NE(last.reason.find("boss"), std::string::npos) << last.reason;
    EXPECT_TRUE(office_.store().checkLedger().empty());

    // A negative amount takes money off, and going down to exactly zero is allowed. The next test
    // shows that one cent further is refused.
    ASSERT_EQ(write(manager, "card/topup", {{"number", "1001"}, {"amount", "-6.25"}}).status, 200);
    EXPECT_EQ(office_.balanceOf("1001"), 0);
    EXPECT_TRUE(office_.store().checkLedger().empty());
}

TEST_F(DashboardApi, topUp_refusesBadInputWithNothingChanged)
{
    const Login manager = login("boss", kManagerPassword);
    // Card 1001 holds 5.00, so -5.01 misses by a single cent. The others cover an amount of zero,
    // too many decimals, forms that a lenient number parser might accept, a wrong JSON type,
    // missing fields and an unknown card.
    const json bodies[] = {
        {{"number", "1001"}, {"amount", "-5.01"}},      // below zero
        {{"number", "1001"}, {"amount", "9999999.99"}},  // over the highest balance
        {{"number", "1001"}, {"amount", "0"}},
        {{"number", "1001"}, {"amount", "1.234"}},
        {{"number", "1001"}, {"amount", "--1.00"}},
        {{"number", "1001"}, {"amount", "1e3"}},
        {{"number", "1001"}, {"amount", 5}},  // a JSON number, not an amount text
        {{"number", "1001"}},
        {{"number", "9999"}, {"amount", "1.00"}},  // no such card
        {{"amount", "1.00"}},
    };
    const std::string before = office_.snapshot();
    const auto lastRecord = office_.store().lastLedgerId();
    for (const auto& body : bodies) {
        const auto reply = write(manager, "card/topup", body);
        EXPECT_EQ(reply.status, 400) << body.dump() << " -> " << reply.body;
    }
    // Goes through send because write always serialises a JSON value and so cannot produce a body
    // that is not JSON.
    EXPECT_EQ(send("POST", "/admin/api/card/topup",
                   {{"Cookie", manager.cookie}, {"X-CSRF-Token", manager.csrf}, {"Origin", origin()}}, "not json")
                  .status,
              400);
    EXPECT_EQ(office_.snapshot(), before);
    // Unlike a refused play, a refused top-up leaves no ledger record either, so the last id must
    // stay the same.
    EXPECT_EQ(office_.store().lastLedgerId(), lastRecord);
}

TEST_F(DashboardApi, disableAndEnable_switchTheCardAndAreRecorded)
{
    const Login manager = login("boss", kManagerPassword);
    ASSERT_EQ(write(manager, "card/live", {{"number", "1001"}, {"live", false}}).status, 200);
    EXPECT_FALSE(office_.store().card("1001")->liveCard);
    // Switching a card moves no money but still leaves a ledger record, so that it can be seen
    // later who did it. The reason text carries both the action and the operator's name.
    EXPECT_NE(office_.store().ledger().back().reason.find("disabled by operator boss"), std::string::npos);
    ASSERT_EQ(write(manager, "card/live", {{"number", "1001"}, {"live", true}}).status, 200);
    EXPECT_TRUE(office_.store().card("1001")->liveCard);
    EXPECT_NE(office_.store().ledger().back().reason.find("enabled by operator boss"), std::string::npos);
    EXPECT_EQ(office_.balanceOf("1001"), 500);
    EXPECT_TRUE(office_.store().checkLedger().empty());
    // The live field has to be a JSON boolean. A text such as "no" is refused rather than read as
    // true or false.
    EXPECT_EQ(write(manager, "card/live", {{"number", "1001"}, {"live", "no"}}).status, 400);
    EXPECT_EQ(write(manager, "card/live", {{"number", "none"}, {"live", false}}).status, 400);
}

TEST_F(DashboardApi, logout_endsTheSession)
{
    const Login manager = login("boss", kManagerPassword);
    // An explicit empty object, because a default json value would be sent as null.
    ASSERT_EQ(write(manager, "logout", json::object()).status, 200);
    // The old cookie is sent again after the logout. The 401 shows that the session has ended on
    // the server and was not merely forgotten by the browser.
    EXPECT_EQ(get(manager, "/admin/api/session").status, 401);
    EXPECT_EQ(write(manager, "card/topup", {{"number", "1001"}, {"amount", "1.00"}}).status, 401);
}

// ---- logging in -------------------------------------------------------------------------

TEST_F(DashboardApi, login_setsAHttpOnlyStrictCookieAndStoresNoToken)
{
    const Login manager = login("boss", kManagerPassword);
    ASSERT_EQ(manager.status, 200);
    // HttpOnly keeps page scripts from reading the cookie, SameSite=Strict keeps the browser from
    // sending it along with requests started by other sites, and the path limits it to the
    // dashboard.
    EXPECT_NE(manager.setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(manager.setCookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(manager.setCookie.find("Path=/admin/"), std::string::npos);
    EXPECT_EQ(manager.setCookie.find("Secure"), std::string::npos) << "plain HTTP: a Secure cookie would never return";
    const auto session = json::parse(get(manager, "/admin/api/session").body);
    EXPECT_EQ(session["name"], "boss");
    EXPECT_EQ(session["role"], "manager");

    // The file holds neither the token nor the password.
    const std::string token = manager.cookie.substr(manager.cookie.find('=') + 1);
    std::ifstream file(office_.dbPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // SQLite may keep recent writes in the -wal file next to the database until they are copied
    // over, so looking at the main file alone could miss a token that was just written.
    std::ifstream wal(office_.dbPath() + "-wal", std::ios::binary);
    const std::string walBytes((std::istreambuf_iterator<char>(wal)), {});
    for (const auto& content : {bytes, walBytes}) {
        EXPECT_EQ(content.find(token), std::string::npos);
        EXPECT_EQ(content.find(kManagerPassword), std::string::npos);
    }
    // The stored text begins with the name of the hash method, so this shows that a password hash
    // is kept and which kind it is.
    EXPECT_TRUE(DashboardStore(office_.store()).findOperator("boss")->passwordHash.starts_with("$argon2id$"));
}

TEST_F(DashboardApi, login_refusesWrongPasswordsUnknownNamesAndForeignPages)
{
    EXPECT_EQ(login("boss", "wrong-password").status, 401);
    // Uses a password that is right for another account. An unknown name gets the same 401 as a
    // wrong password, so the status does not reveal which names exist.
    EXPECT_EQ(login("nobody", kManagerPassword).status, 401);
    EXPECT_EQ(login("boss", "").status, 401);
    const std::string body = json{{"name", "boss"}, {"password", kManagerPassword}}.dump();
    // The password is right in these requests, so only the page's origin decides. A foreign
    // Origin, or neither Origin nor Referer, gives 403, while a Referer from the dashboard itself
    // is enough in place of an Origin.
    EXPECT_EQ(send("POST", "/admin/api/login", {{"Origin", "http://evil.example"}}, body).status, 403);
    EXPECT_EQ(send("POST", "/admin/api/login", {}, body).status, 403);
    EXPECT_EQ(send("POST", "/admin/api/login", {{"Referer", origin() + "/admin/"}}, body).status, 200);
    // A missing password field is a malformed request and gives 400, unlike the empty password
    // above, which is checked and gives 401.
    EXPECT_EQ(send("POST", "/admin/api/login", {{"Origin", origin()}}, R"({"name": "boss"})").status, 400);
}

TEST_F(DashboardApi, failedLogins_lockTheAccountAndTheClientUntilTheWindowPasses)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(login("boss", "guess-" + std::to_string(i)).status, 401);
    // Even the right password is refused now, for this account and from this address.
    EXPECT_EQ(login("boss", kManagerPassword).status, 429);
    // This name has had no failed login. It is refused because failures are counted by client
    // address as well as by name, and the test's logins share one address.
    EXPECT_EQ(login("watcher", kViewerPassword).status, 429);
    // At 14 minutes the lock still holds, and one minute later, at 15, it is over. The refused
    // attempts in between did not extend it, or the login at 15 minutes would fail as well.
    advance(14 * 60);
    EXPECT_EQ(login("boss", kManagerPassword).status, 429);
    advance(60);
    EXPECT_EQ(login("boss", kManagerPassword).status, 200);
    EXPECT_EQ(login("watcher", kViewerPassword).status, 200);
}

TEST_F(DashboardApi, sessions_endWhenIdleAndAtTheirLongestLife)
{
    const Login manager = login("boss", kManagerPassword);
    // Two gaps of 29 minutes add up to 58, longer than the half hour allowed when idle, so the
    // session lives on only because each use restarts the count. The gap of 31 minutes then ends
    // it.
    advance(29 * 60);
    ASSERT_EQ(get(manager, "/admin/api/session").status, 200);
    // That use kept it alive for another half hour.
    advance(29 * 60);
    ASSERT_EQ(get(manager, "/admin/api/session").status, 200);
    advance(31 * 60);
    EXPECT_EQ(get(manager, "/admin/api/session").status, 401);

    const Login busy = login("boss", kManagerPassword);
    // Runs 35 rounds of 20 minutes, which makes 700 minutes of steady use. The 21 minutes after
    // the loop bring the age to 721, just past twelve hours. That last gap is shorter than the
    // idle limit, so only the longest life can have ended the session.
    for (int minutes = 0; minutes < 12 * 60 - 20; minutes += 20) {
        advance(20 * 60);
        ASSERT_EQ(get(busy, "/admin/api/session").status, 200) << "after " << minutes + 20 << " minutes";
    }
    advance(21 * 60);
    EXPECT_EQ(get(busy, "/admin/api/session").status, 401);
}

TEST_F(DashboardApi, readsNeedASession)
{
    // Each route is tried without a cookie and with a made-up token under the right cookie name.
    // Both must give 401, so having a cookie is not enough.
    for (const char* target : {"/admin/api/session", "/admin/api/devices", "/admin/api/cards?q=1", "/admin/api/card?number=1001",
                               "/admin/api/ledger", "/admin/api/ledger.csv", "/admin/api/reports/staff",
                               "/admin/api/reports/refused", "/admin/api/reports/hourly"}) {
        EXPECT_EQ(send("GET", target, {}).status, 401) << target;
        EXPECT_EQ(send("GET", target, {{"Cookie", "pellindrow_session=" + std::string(64, 'a')}}).status, 401) << target;
    }
}

// ---- what the pages read ------------------------------------------------------------------

TEST_F(DashboardApi, devices_showStateVersionAndTodaysPlaysAndTickets)
{
    // The store stamps records with the real time, while the dashboard decides what today is by
    // its own clock. The two must agree or today's counts would be zero.
    clock_->store(unixNow());
    office_.readerGet("qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    office_.readerGet("qel_addtrans.php", {{"bcode", "1002"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    office_.store().creditETickets("1001", "11", 40);
    office_.store().recordVersion("11", "2.4.1");
    const Login viewer = login("watcher", kViewerPassword);
    const auto devices = json::parse(get(viewer, "/admin/api/devices").body)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["device_id"], "11");
    EXPECT_EQ(devices[0]["description"], "Crane by the door");
    EXPECT_EQ(devices[0]["version"], "2.4.1");
    EXPECT_EQ(devices[0]["plays_today"], 1) << "the refused play is not counted";
    EXPECT_EQ(devices[0]["tickets_today"], 40);
    // Device 11 has sent requests and shows a time. Device 12 was never used, so its last contact
    // is an empty text rather than a missing field.
    EXPECT_NE(devices[0]["last_contact"], "");
    EXPECT_EQ(devices[1]["freeplay"], true);
    EXPECT_EQ(devices[1]["plays_today"], 0);
    EXPECT_EQ(devices[1]["last_contact"], "");
}

TEST_F(DashboardApi, cards_searchMatchesTextLiterallyAndShowsHistory)
{
    // Contains both wildcards of SQL's LIKE. Passed on without escaping, a search for % would
    // match all the cards and _ any single character.
    office_.store().addCard({"10%_1", 100, 0, false, true});
    const Login viewer = login("watcher", kViewerPassword);
    struct Search {
        std::string text;
        std::vector<std::string> numbers;
    };
    const Search searches[] = {
        {"100", {"1001", "1002", "1003"}},
        {"%", {"10%_1"}},  // not a wildcard
        {"_", {"10%_1"}},
        {"A&B", {"A&B 1+2=3"}},
        {"nothing like it", {}},
    };
    for (const auto& search : searches) {
        // The text must be encoded for the query: in "A&B" a bare & would end the parameter, and a
        // bare + can be read as a space.
        const auto cards = json::parse(get(viewer, "/admin/api/cards?q=" + httplib::detail::encode_query_param(search.text)).body)["cards"];
        std::vector<std::string> numbers;
        for (const auto& card : cards)
            numbers.push_back(card["number"]);
        // Comparing whole vectors checks the order of the results too, and an extra card fails
        // just like a missing one.
        EXPECT_EQ(numbers, search.numbers) << search.text;
    }
    const auto detail = json::parse(get(viewer, "/admin/api/card?number=" + httplib::detail::encode_query_param("A&B 1+2=3")).body);
    EXPECT_EQ(detail["card"]["balance"], "7.00");
    ASSERT_EQ(detail["history"].size(), 1u);
    EXPECT_EQ(detail["history"][0]["reason"], "import");
    EXPECT_EQ(get(viewer, "/admin/api/card?number=nope").status, 404);

    // A number the admin command stored with a byte that is not UTF-8 still lists. (A
    // PostgreSQL database in UTF-8 refuses such a number in the first place.)
    if (onPostgres()) {
        EXPECT_THROW(office_.store().addCard({"bad\xff", 100, 0, false, true}), std::exception);
        return;
    }
    office_.store().addCard({"bad\xff", 100, 0, false, true});
    const auto odd = get(viewer, "/admin/api/cards?q=bad");
    ASSERT_EQ(odd.status, 200) << odd.body;
    // The byte 0xFF never occurs in UTF-8, and JSON text must be valid UTF-8. The reply shows
    // U+FFFD, the replacement character, which is the three bytes EF BF BD. One such card must not
    // make the whole search fail.
    EXPECT_EQ(json::parse(odd.body)["cards"][0]["number"], "bad\xEF\xBF\xBD");
}

TEST_F(DashboardApi, ledger_filtersByEveryField)
{
    clock_->store(unixNow());
    office_.readerGet("qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    office_.readerGet("qel_addtrans.php", {{"bcode", "1002"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    office_.readerGet("qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "12"}, {"points", "1.00"}, {"quantity", "1"}});
    const Login viewer = login("watcher", kViewerPassword);
    const std::string today = utcDay(unixNow());
    struct Filter {
        std::string query;
        std::size_t records;
    };
    // Card 1001 has three records: its import and the plays on devices 11 and 12. The refused play
    // is the one on 1002, which cannot pay 1.25. Using today for both from and to finds all seven,
    // so both ends of the range count.
    const Filter filters[] = {
        {"", 7},  // four imported cards, three plays
        {"kind=play", 3},
        {"kind=play&outcome=refused", 1},
        {"kind=play&device=12", 1},
        {"card=1001", 3},
        {"card=1001&kind=play&outcome=accepted", 2},
        {"from=" + today + "&to=" + today, 7},
        {"to=2001-01-01", 0},
        {"from=2999-01-01", 0},
    };
    for (const auto& filter : filters) {
        const auto reply = get(viewer, "/admin/api/ledger?" + filter.query);
        ASSERT_EQ(reply.status, 200) << filter.query;
        EXPECT_EQ(json::parse(reply.body)["records"].size(), filter.records) << filter.query;
    }
    EXPECT_EQ(get(viewer, "/admin/api/ledger?from=yesterday").status, 400);
    // A well-formed date that does not exist. It must be refused, not rolled over into March.
    EXPECT_EQ(get(viewer, "/admin/api/ledger?from=2024-02-30").status, 400);
}

// A CSV line split into its fields (every field quoted, quotes doubled).
std::vector<std::string> csvFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        // EXPECT is used because ASSERT can only be used in functions that return void, and this
        // one returns the fields.
        EXPECT_EQ(line[i], '"') << line;
        std::string field;
        for (++i; i < line.size(); ++i) {
            if (line[i] == '"') {
                // Inside a field two quotes stand for one, so the second is skipped, while a
                // single quote ends the field. For example "say ""hi"", ok" is read as say "hi",
                // ok, with its comma kept.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    break;
                }
            } else {
                field += line[i];
            }
        }
        fields.push_back(field);
        // The inner loop stops on the closing quote, so two steps lead past it and the comma to
        // the next opening quote. After the last field this lands beyond the end of the line,
        // which ends the outer loop.
        i += 2;  // the closing quote and the comma
    }
    return fields;
}

TEST_F(DashboardApi, csvExport_matchesTheLedgerAndCannotRunFormulas)
{
    office_.store().addCard({"=HYPERLINK(\"http://x\")", 100, 0, false, true});
    office_.store().addCard({"+1", 100, 0, false, true});
    office_.store().addCard({"say \"hi\", ok", 100, 0, false, true});
    office_.readerGet("qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    const Login viewer = login("watcher", kViewerPassword);
    const auto reply = get(viewer, "/admin/api/ledger.csv");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("Content-Disposition")->second.find("attachment"), std::string::npos);
    const auto records = json::parse(get(viewer, "/admin/api/ledger").body)["records"];

    std::vector<std::vector<std::string>> rows;
    // The first line holds the column names. After the +2 for the line break, start points at the
    // first record.
    std::size_t start = reply.body.find("\r\n") + 2;
    EXPECT_EQ(reply.body.substr(0, start).rfind("id,at,kind,outcome,reason,card,device_id,amount", 0), 0u);
    while (start < reply.body.size()) {
        const auto end = reply.body.find("\r\n", start);
        rows.push_back(csvFields(reply.body.substr(start, end - start)));
        // Each record, the last one included, is expected to end with a line break. The position
        // after it is the start of the next record, or the end of the text.
        start = end + 2;
    }
    // Rows and JSON records are compared by position, so the export must hold the same records in
    // the same order as the ledger page.
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 18u);
        EXPECT_EQ(rows[i][0], std::to_string(records[i]["id"].get<std::int64_t>()));
        EXPECT_EQ(rows[i][2], records[i]["kind"]);
        // A record without an amount is null in JSON and an empty field in the CSV, not 0.
        EXPECT_EQ(rows[i][7], records[i]["amount"].is_null() ? "" : records[i]["amount"].get<std::string>());
        const std::string card = records[i]["card"];
        // Spreadsheets treat a cell that starts with one of these characters as a formula. The
        // export puts an apostrophe in front, so +1 becomes '+1, while the JSON keeps the number
        // as stored and serves here as the reference.
        const bool formula = !card.empty() && std::string("=+-@").find(card[0]) != std::string::npos;
        EXPECT_EQ(rows[i][5], formula ? "'" + card : card);
    }
    // Checks the raw text as well, without csvFields: the apostrophe goes inside the quoted field,
    // and the quotes in the card number are doubled.
    EXPECT_NE(reply.body.find("\"'=HYPERLINK(\"\"http://x\"\")\""), std::string::npos);
    EXPECT_NE(reply.body.find("\"'+1\""), std::string::npos);
    EXPECT_NE(reply.body.find("\"say \"\"hi\"\", ok\""), std::string::npos);
}

TEST_F(DashboardApi, reports_countStaffActionsRefusedPlaysAndHours)
{
    clock_->store(unixNow());
    auto& store = office_.store();
    // The calls below are chosen so that each report has something to count and something to leave
    // out. They go to the store directly, without reader requests.
    store.recordStaffAction("12345678", "11", "2", 0, "7");   // free play on
    store.recordStaffAction("12345678", "11", "2", 0, "7");
    store.recordStaffAction("87654321", "11", "23", 0, "7");  // refused: needs the administrator
    store.recordCourtesy("1001", "11", 3, "87654321");
    store.recordCourtesy("1002", "12", 2, "87654321");
    store.recordPlay("1002", "11", 125, 1);  // refused: 0.99 on the card
    store.recordPlay("1002", "11", 200, 1);
    store.recordPlay("1001", "11", 125, 1);
    store.creditETickets("1001", "11", 30);
    const Login viewer = login("watcher", kViewerPassword);

    const auto staff = json::parse(get(viewer, "/admin/api/reports/staff").body)["rows"];
    // The two equal free-play actions share one row with a count of 2, and the two courtesies have
    // a row for each device. That makes three, so the refused staff action has no row.
    ASSERT_EQ(staff.size(), 3u) << staff.dump();
    EXPECT_EQ(staff[0]["staff_card"], "12345678");
    EXPECT_EQ(staff[0]["function"], "2");
    EXPECT_EQ(staff[0]["count"], 2);
    EXPECT_EQ(staff[1]["kind"], "courtesy");
    EXPECT_EQ(staff[1]["device_id"], "11");
    EXPECT_EQ(staff[1]["free_plays"], 3);
    EXPECT_EQ(staff[2]["device_id"], "12");

    const auto refused = json::parse(get(viewer, "/admin/api/reports/refused").body)["rows"];
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["device_id"], "11");
    EXPECT_EQ(refused[0]["count"], 2);
    // Both refused plays were on the same device on the same day, so they form one row: 1.25 +
    // 2.00 = 3.25.
    EXPECT_EQ(refused[0]["amount"], "3.25");
    EXPECT_EQ(refused[0]["day"], utcDay(unixNow()));

    const auto hours = json::parse(get(viewer, "/admin/api/reports/hourly").body)["hours"];
    // There is an entry for each hour of the day, also for those without plays, so the hour can be
    // used as the index.
    ASSERT_EQ(hours.size(), 24u);
    std::int64_t plays = 0, tickets = 0;
    for (const auto& hour : hours) {
        plays += hour["plays"].get<std::int64_t>();
        tickets += hour["tickets"].get<std::int64_t>();
    }
    // Only the accepted play counts. The two refused ones and the courtesies are not plays in this
    // report.
    EXPECT_EQ(plays, 1);
    EXPECT_EQ(tickets, 30);
    // The time is written like 2024-01-01T00:00:00.000Z, so the two characters from position 11
    // are the hour in UTC. The newest record gives the hour in which the tickets must appear.
    const int hourNow = std::stoi(store.ledger().back().at.substr(11, 2));
    EXPECT_EQ(hours[hourNow]["tickets"], 30);

    EXPECT_TRUE(json::parse(get(viewer, "/admin/api/reports/staff?from=2001-01-01&to=2001-01-02").body)["rows"].empty());
    EXPECT_EQ(get(viewer, "/admin/api/reports/hourly?day=2024-13-01").status, 400);
}

// ---- the page ---------------------------------------------------------------------------

TEST_F(DashboardApi, page_isServedFromTheProgramWithNothingFromElsewhere)
{
    for (const char* target : {"/admin/", "/admin/app.js", "/admin/app.css"}) {
        const auto reply = send("GET", target, {});
        ASSERT_EQ(reply.status, 200) << target;
        EXPECT_NE(reply.headers.find("Content-Security-Policy")->second.find("default-src 'none'"), std::string::npos);
        EXPECT_EQ(reply.headers.find("Cache-Control")->second, "no-store");
    }
    // Finds src or href attributes that point to another host, with http, https or only two
    // slashes. An address such as /admin/app.css has a single slash and does not match.
    const std::regex outside(R"((src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
    for (const auto& asset : dashboardAssets()) {
        const std::string body(asset.body);
        EXPECT_FALSE(std::regex_search(body, outside)) << asset.name;
        EXPECT_EQ(body.find("innerHTML"), std::string::npos) << asset.name << ": text from outside must stay text";
    }
    EXPECT_EQ(send("GET", "/admin/nothing.js", {}).status, 404);
    // The path exists but takes no POST, so the answer is 405, unlike the 404 for a page that does
    // not exist.
    EXPECT_EQ(send("POST", "/admin/", {{"Origin", origin()}}, "{}").status, 405);
}

// ---- the server around it ---------------------------------------------------------------

TEST(DashboardOff, withoutAnAccountEverythingUnderAdminIsNotFound)
{
    auto slot = std::make_shared<std::unique_ptr<Dashboard>>();
    HttpServer::Options options;
    options.dashboard = [slot](const httplib::Request& request, httplib::Response& response) {
        (*slot)->handle(request, response);
    };
    BackOffice office({}, options);
    *slot = std::make_unique<Dashboard>(office.store(), Dashboard::Options{});
    httplib::Client client("127.0.0.1", office.port());
    // A dashboard is attached here, but no operator was added to its store. The page and the login
    // must both answer 404, just as a server without any dashboard does in the next test.
    EXPECT_EQ(client.Get("/admin/")->status, 404);
    EXPECT_EQ(client.Post("/admin/api/login", {{"Origin", "http://127.0.0.1:" + std::to_string(office.port())}},
                          R"({"name": "x", "password": "y"})", "application/json")
                  ->status,
              404);
}

TEST(DashboardOff, scriptsStillNeedAGetAndTheirProof)
{
    BackOffice office;  // no dashboard at all
    httplib::Client client("127.0.0.1", office.port());
    EXPECT_EQ(client.Get("/admin/")->status, 404);
    const std::string target = office.readerTarget(
        "qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    const auto lastRecord = office.store().lastLedgerId();
    // The headers carry a proof for this very target, but the method is wrong. The reply must be
    // 405, and the unchanged ledger id shows that no play was recorded, not even a refused one.
    EXPECT_EQ(client.Post(target, office.proofHeaders(target), "", "text/plain")->status, 405);
    EXPECT_EQ(office.store().lastLedgerId(), lastRecord);
    EXPECT_EQ(office.rawGet(target, {}).status, 403);
}

// Called straight, without a server: over HTTPS the cookie is Secure and only the https
// origin counts as the page's own.
TEST(DashboardOverTls, cookieIsSecureAndTheOriginIsHttps)
{
    TempDir dir;
    Store store((dir.path() / "db").string());
    DashboardStore(store).addOperator({"boss", hashOperatorPassword(kManagerPassword), "manager"});
    Dashboard::Options options;
    options.secureCookie = true;
    // The allowed name has no port, while the requests below name port 8443. Host names are
    // therefore compared without the port.
    options.hosts = {"office.example"};
    Dashboard dashboard(store, options);
    auto attempt = [&](const std::string& origin) {
        httplib::Request request;
        request.method = "POST";
        request.path = "/admin/api/login";
        request.headers = {{"Host", "office.example:8443"}, {"Origin", origin}};
        request.body = json{{"name", "boss"}, {"password", kManagerPassword}}.dump();
        // Normally filled in by the server from the connection. There is none here, so the test
        // supplies a client address itself.
        request.remote_addr = "192.0.2.1";
        httplib::Response response;
        dashboard.handle(request, response);
        return response;
    };
    // Host and port are right and only the scheme differs. With secure cookies turned on, an http
    // page is a different origin and is refused, although the password is correct.
    EXPECT_EQ(attempt("http://office.example:8443").status, 403);
    const auto accepted = attempt("https://office.example:8443");
    ASSERT_EQ(accepted.status, 200);
    EXPECT_NE(accepted.get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
}

// ---- logins under load, and host names ------------------------------------------------------

// The dashboard's handler called straight (no server), as a request from `client` to `host`.
httplib::Response call(Dashboard& dashboard, const std::string& method, const std::string& path,
                       const std::string& client, const std::string& host, const std::string& body = {})
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    // The origin is built from the same host, so the two always agree. A 403 in the tests below is
    // then due to the host name itself and not to a foreign origin.
    request.headers = {{"Host", host}, {"Origin", "http://" + host}};
    request.body = body;
    request.remote_addr = client;
    httplib::Response response;
    dashboard.handle(request, response);
    return response;
}

// `attempts` logins sent together, each from the client and with the name the callback
// gives; their statuses.
std::vector<int> loginsTogether(Dashboard& dashboard, int attempts,
                                const std::function<std::pair<std::string, std::string>(int)>& clientAndName,
                                const std::string& password)
{
    // Sized in advance so that each thread writes only its own element. No lock is needed, and the
    // vector never moves while threads are running.
    std::vector<int> statuses(static_cast<std::size_t>(attempts));
    // Each thread waits here until all have arrived, so the requests really overlap. Without it
    // the first threads could be done before the last had started.
    std::latch start(attempts);
    std::vector<std::thread> threads;
    for (int i = 0; i < attempts; ++i)
        threads.emplace_back([&, i] {
            const auto [client, name] = clientAndName(i);
            start.arrive_and_wait();
            statuses[static_cast<std::size_t>(i)] =
                call(dashboard, "POST", "/admin/api/login", client, "127.0.0.1:8080",
                     json{{"name", name}, {"password", password}}.dump())
                    .status;
        });
    for (auto& t : threads)
        t.join();
    return statuses;
}

// A store with a single account. Each test builds its own Dashboard on it with the limits it is
// about. The directory is declared first because the store's path lies inside it.
class DashboardLogins : public ::testing::Test {
protected:
    DashboardLogins() { DashboardStore(store).addOperator({"boss", hashOperatorPassword(kManagerPassword), "manager"}); }
    TempDir dir;
    Store store{(dir.path() / "db").string()};
};

TEST_F(DashboardLogins, attemptsCountedBeforeTheCheck_soParallelOnesCannotAllSlipUnderTheLimit)
{
    // Ten wrong passwords for one name at the same moment, with room to check them all
    // at once: the limit of five holds all the same.
    Dashboard::Options options;
    // With room for ten checks at once, a 429 cannot come from the limit on parallel checks, so
    // the five refusals must come from the limit on failed logins. If attempts were counted only
    // after the slow hash, all ten could be checked before the first was counted.
    options.maxHashesAtOnce = 10;
    Dashboard dashboard(store, options);
    const auto statuses = loginsTogether(dashboard, 10, [](int) { return std::pair{"192.0.2.7", "boss"}; }, "wrong-password");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
}

TEST_F(DashboardLogins, oneCheckAtATime_loginsMeanwhileTold429AtOnce)
{
    // Names nobody has, from addresses of their own: each is checked as slowly as a real
    // one, and only one check runs at a time.
    Dashboard dashboard(store, Dashboard::Options{});
    // Each attempt has its own address and name, so none comes near the limit of five failures. A
    // 429 here can only mean that another check was running.
    const auto statuses = loginsTogether(
        dashboard, 6, [](int i) { return std::pair{"192.0.2." + std::to_string(i + 1), "guess-" + std::to_string(i)}; },
        "wrong-password");
    // How many get through depends on timing, so only bounds are checked: at least one was checked
    // and failed, at least one was turned away, and there was no other status among the six.
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 429), 1);
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 401), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401) + std::count(statuses.begin(), statuses.end(), 429), 6);
    // Once it is quiet again the operator logs in.
    EXPECT_EQ(call(dashboard, "POST", "/admin/api/login", "192.0.2.99", "127.0.0.1:8080",
                   json{{"name", "boss"}, {"password", kManagerPassword}}.dump())
                  .status,
              200);
}

TEST_F(DashboardLogins, onlyTheDashboardsOwnHostNamesAreServed)
{
    struct Case {
        std::vector<std::string> hosts;  // empty: the defaults
        const char* host;
        bool served;
    };
    const Case cases[] = {
        {{}, "127.0.0.1:8080", true},
        {{}, "localhost:8080", true},
        {{}, "LocalHost", true},
        {{}, "[::1]:8080", true},
        {{}, "localhost.", true},
        {{}, "evil.example:8080", false},  // a name that someone made resolve to this server
        {{}, "127.0.0.1.evil.example", false},
        {{}, "", false},
        {{"office.example"}, "office.example:8443", true},
        {{"office.example"}, "localhost:8080", false},
    };
    for (const auto& c : cases) {
        Dashboard::Options options;
        if (!c.hosts.empty())
            options.hosts = c.hosts;
        Dashboard dashboard(store, options);
        for (const char* path : {"/admin/", "/admin/api/session"}) {
            const auto response = call(dashboard, "GET", path, "192.0.2.1", c.host);
            // Only 403 or not 403 is compared, because a served request may end in different ways:
            // the page gives 200, but the session route gives 401 without a cookie.
            EXPECT_EQ(response.status == 403, !c.served) << c.host << ' ' << path << ' ' << response.status;
        }
        const auto login = call(dashboard, "POST", "/admin/api/login", "192.0.2.1", c.host,
                                json{{"name", "boss"}, {"password", kManagerPassword}}.dump());
        EXPECT_EQ(login.status, c.served ? 200 : 403) << c.host;
    }
}

// ---- the account command ----------------------------------------------------------------

TEST(UserAddCommand, readsThePasswordFromTheFirstLineAndRefusesBadInput)
{
    TempDir dir;
    const std::string db = (dir.path() / "db").string();
    // This form of runCli also takes an input stream, from which the command reads the password.
    // The password is therefore never among the arguments.
    auto run = [&](std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), {"admin", "--db", db, "user"});
        std::istringstream in(input);
        std::ostringstream out, err;
        const int exit = runCli(args, in, out, err);
        return std::make_pair(exit, err.str());
    };
    EXPECT_EQ(run({"add", "boss", "--role", "manager"}, "first-line-pass\nsecond line\n").first, 0);
    {
        Store store(db);
        const auto account = DashboardStore(store).findOperator("boss");
        ASSERT_TRUE(account);
        EXPECT_EQ(account->role, "manager");
        // The password is the first line without its line break, and whatever follows is ignored.
        // The braces around this block close the store before further commands open the database.
        EXPECT_TRUE(operatorPasswordMatches(account->passwordHash, "first-line-pass"));
        EXPECT_FALSE(operatorPasswordMatches(account->passwordHash, "second line"));
    }
    struct Bad {
        std::vector<std::string> args;
        std::string input;
        int exit;
    };
    // A command that is well formed but cannot be carried out exits with 1, such as a name in use
    // or a password that is too short. A wrong or missing option or argument exits with 2. Apart
    // from the empty and the short one, the passwords given to add are long enough, so they are
    // not the cause of the refusal.
    const Bad bad[] = {
        {{"add", "boss", "--role", "viewer"}, "another-pass\n", 1},  // name in use
        {{"add", "shorty", "--role", "viewer"}, "short\n", 1},
        {{"add", "empty", "--role", "viewer"}, "", 1},
        {{"add", "bad name", "--role", "viewer"}, "long-enough\n", 1},
        {{"add", "carol", "--role", "admin"}, "long-enough\n", 2},
        {{"add", "carol"}, "long-enough\n", 2},
        {{"add", "carol", "--colour", "red"}, "long-enough\n", 2},
        {{"remove", "nobody"}, "", 1},
        {{"remove"}, "", 2},
        {{"remove", "boss", "carol"}, "", 2},
    };
    for (const auto& b : bad) {
        const auto [exit, err] = run(b.args, b.input);
        EXPECT_EQ(exit, b.exit) << b.args[1] << ": " << err;
    }
    Store store(db);
    EXPECT_FALSE(DashboardStore(store).findOperator("shorty"));
    EXPECT_FALSE(DashboardStore(store).findOperator("carol"));
    // The refused attempt to add boss again came with another password. The account must still
    // have its first one.
    EXPECT_TRUE(operatorPasswordMatches(DashboardStore(store).findOperator("boss")->passwordHash, "first-line-pass"));
}

TEST(UserRemoveCommand, removesTheAccountAndEndsItsSessionsAtOnce)
{
    TempDir dir;
    const std::string db = (dir.path() / "db").string();
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"admin", "--db", db, "user"});
        std::istringstream in(input);
        std::ostringstream out, err;
        return runCli(args, in, out, err);
    };
    ASSERT_EQ(run({"add", "boss", "--role", "manager"}, "first-line-pass\n"), 0);
    ASSERT_EQ(run({"add", "clerk", "--role", "viewer"}, "second-pass\n"), 0);
    {
        Store store(db);
        DashboardStore dashboard(store);
        // The sessions are written directly with known tokens, so no login is needed. Both have
        // the same times, so any difference after the removal comes from the account they belong
        // to.
        dashboard.addSession("boss-token", OperatorSession{"boss", "manager", "csrf-1", 100, 10'000});
        dashboard.addSession("clerk-token", OperatorSession{"clerk", "viewer", "csrf-2", 100, 10'000});
        // Proves that the session is valid at time 200. The same lookup at the same time fails
        // after the removal, so expiry cannot be the reason.
        ASSERT_TRUE(dashboard.session("boss-token", 200));
    }
    EXPECT_EQ(run({"remove", "boss"}), 0);
    // A second removal finds no account and says so with 1, instead of reporting success for
    // something it did not do.
    EXPECT_EQ(run({"remove", "boss"}), 1);  // gone already
    Store store(db);
    DashboardStore dashboard(store);
    EXPECT_FALSE(dashboard.findOperator("boss"));
    EXPECT_FALSE(dashboard.session("boss-token", 200));
    // Nobody else is touched.
    EXPECT_TRUE(dashboard.findOperator("clerk"));
    EXPECT_TRUE(dashboard.session("clerk-token", 200));
}

}  // namespace
}  // namespace pellindrow::bo::test
