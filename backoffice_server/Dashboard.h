#pragma once
// The operator dashboard under /admin/: its page (served from the binary itself) and the
// JSON API the page calls. Operators log in with an account (see DashboardStore); the
// device proof of the reader's scripts does not apply here.
//
// Who may do what:
//   - no operator account at all: the dashboard is off, everything under /admin/ is 404;
//   - reading needs a session (a cookie: HttpOnly, SameSite=Strict, Secure over HTTPS);
//   - every POST needs the request to come from the dashboard's own origin (Origin or
//     Referer naming this host) and, once logged in, the session's CSRF token in the
//     X-CSRF-Token header; changes to cards need the manager role.
//   - login attempts are counted per account and per client address before the password
//     is hashed; past the limit of failures, further attempts are refused (429) until the
//     window has passed, even with the right password. Hashing is slow and takes 64 MiB
//     on purpose, so only one runs at a time; an attempt meanwhile gets 429 at once;
//   - only the dashboard's own host names are served (a page on another name that
//     resolves to this server, DNS rebinding, gets 403).

#include "backoffice_server/DashboardStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pellindrow::bo {

inline constexpr const char* kSessionCookie = "pellindrow_session";
inline constexpr const char* kCsrfHeader = "X-CSRF-Token";

// libsodium's argon2id string for a password (interactive limits). Throws
// std::runtime_error when memory for the hash cannot be had.
std::string hashOperatorPassword(const std::string& password);
bool operatorPasswordMatches(const std::string& hash, const std::string& password);

// The ledger as CSV, one quoted field each, safe to open in a spreadsheet.
std::string ledgerCsv(const std::vector<LedgerRecord>& records);

class Dashboard {
public:
    struct Options {
        bool secureCookie = false;              // set when serving HTTPS
        std::int64_t idleSeconds = 30 * 60;     // a session unused this long ends
        std::int64_t maxSeconds = 12 * 3600;    // and none lasts longer than this
        int maxFailedLogins = 5;                // per account and per client address...
        std::int64_t failureWindowSeconds = 15 * 60;  // ...within this window
        int maxHashesAtOnce = 1;                // password checks running at the same time
        // The names browsers reach the dashboard by (the Host header without its port,
        // any letter case). serve adds the address it listens on.
        std::vector<std::string> hosts{"localhost", "127.0.0.1", "::1"};
        std::function<std::int64_t()> now;      // Unix seconds; the system clock when empty
    };

    Dashboard(Store& store, Options options);

    // Runs on the server's worker threads.
    void handle(const httplib::Request& request, httplib::Response& response);

private:
    struct Caller;
    // One call of the JSON API: the request, its answer and who is logged in (null for
    // the routes anyone may call).
    struct ApiCall {
        const httplib::Request& request;
        httplib::Response& response;
        const Caller* who;
    };
    enum class Access { Anyone, Session, Manager };
    struct Route {
        const char* method;  // GET (which HEAD also takes) or POST
        const char* path;    // under /admin/api/
        Access access;
        void (Dashboard::*handle)(const ApiCall&);
    };
    static const std::vector<Route>& routes();

    std::int64_t now() const;
    bool sameOrigin(const httplib::Request& request) const;
    std::optional<Caller> caller(const httplib::Request& request);
    bool hostAllowed(const httplib::Request& request) const;
    // Counts an attempt for the name and the client; false (counting nothing) when either
    // has used up its failures within the window.
    bool countAttempt(const std::string& name, const std::string& client);
    // The attempt succeeded: it no longer counts against the client, and the name's
    // failures are forgotten.
    void attemptSucceeded(const std::string& name, const std::string& client);
    void api(const std::string& path, const httplib::Request& request, httplib::Response& response);

    void login(const ApiCall& call);
    void logout(const ApiCall& call);
    void topUp(const ApiCall& call);
    void setCardLive(const ApiCall& call);
    void session(const ApiCall& call);
    void devices(const ApiCall& call);
    void cards(const ApiCall& call);
    void card(const ApiCall& call);
    void ledger(const ApiCall& call);
    void ledgerExport(const ApiCall& call);
    void staffReport(const ApiCall& call);
    void refusedReport(const ApiCall& call);
    void hourlyReport(const ApiCall& call);

    DashboardStore store_;
    Options options_;
    struct Failures {
        int count = 0;
        std::int64_t since = 0;
    };
    std::mutex failuresMutex_;  // guards failures_
    std::map<std::string, Failures> failures_;  // "name:NAME" or "client:ADDRESS"
    std::atomic<int> hashing_{0};               // password checks running now
};

}  // namespace pellindrow::bo
