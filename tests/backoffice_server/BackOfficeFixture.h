#pragma once
// A reference back office on a fresh database in a temporary folder, answering on
// 127.0.0.1 (port chosen by the system), with requests built, signed and read by the
// reader's own helpers. Devices 11 and 12 have secrets; each request is signed as the
// device it names (device 11 when it names none).

#include "backoffice/Reply.h"
#include "backoffice/RequestAddress.h"
#include "backoffice/RequestProof.h"
#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Store.h"
#include "TestDatabase.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pellindrow::bo::test {

// Devices with every configuration tag set, cards of every kind, an administrator and
// an employee card.
inline const char* const kSeed = R"json({
  "devices": [
    {"code": "DEV-11", "device_id": "11", "location_id": "7", "description": "Crane by the door",
     "ticketspeed": "2", "price1_1": "1.25", "price2_1": "2.00", "price3_1": "3.00", "price4_1": "4.00",
     "lockout_seconds": "30", "gameclassification": "5", "coinpulses": "3", "coinspeed": "20",
     "coinreverse": "1", "freeplay": "0", "screenorientation": "180 Degree", "randompayout": "1",
     "swipemultiplier": "1", "outoforder": "0", "activeblinkcolorclass": "rainbow",
     "swipetocollect": "1", "eachticketworth": "2", "pricecode": "12"},
    {"code": "DEV-12", "device_id": "12"}
  ],
  "cards": [
    {"number": "1001", "balance": "5.00", "etickets": 10, "disableeticket": "0", "livecard": "1"},
    {"number": "1002", "balance": "0.99"},
    {"number": "1003", "balance": "2.5", "disableeticket": "1", "livecard": "0"},
    {"number": "A&B 1+2=3", "balance": "7.00"}
  ],
  "staff": [
    {"card": "12345678", "staff_id": "S-ADMIN", "access": {"11": ["1"]}},
    {"card": "87654321", "staff_id": "S-EMP", "access": {"*": ["2"]}}
  ],
  "status": {"12": {"freeplay": "1", "outoforder": "0", "activeblinkcolorclass": "green"}}
})json";

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellindrow-bo-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct HttpReply {
    int status = 0;  // 0: no reply at all
    std::string body;
    httplib::Headers headers;
};

using Args = std::vector<std::pair<std::string, std::string>>;

// The value the reader would read for `tag` ("<balance>").
inline std::string readerValue(const std::string& body, const char* tag)
{
    return GetXMLValue(QString::fromLatin1(tag), QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())))
        .toStdString();
}

// GET `target` from a back office on loopback `port` with exactly these headers.
inline HttpReply getFrom(int port, const std::string& target, const httplib::Headers& headers)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    const auto response = client.Get(target, headers);
    if (!response)
        return {};
    return {response->status, response->body, response->headers};
}

// The reader's proof headers for a GET of `target` as device `code` with `secret`,
// covering the record id the request will carry (empty: none).
inline httplib::Headers signedHeaders(const std::string& secret, const std::string& code, const std::string& target,
                                      std::int64_t unixSeconds, const std::string& nonce,
                                      const std::string& recordId = {})
{
    httplib::Headers headers;
    for (const auto& [name, value] : requestProofHeaders(secret, code, "GET", target, unixSeconds, nonce, recordId))
        headers.emplace(name, value);
    return headers;
}

class BackOffice {
public:
    explicit BackOffice(Store::Options storeOptions = {}, HttpServer::Options serverOptions = {})
        : db_(dir_.path()),
          dbPath_(db_.address()),
          store_(std::make_unique<Store>(dbPath_, storeOptions)),
          serverOptions_(serverOptions)
    {
        store_->importSeed(parseSeedText(kSeed));
        for (const char* code : {"DEV-11", "DEV-12"})
            secrets_[code] = store_->rotateDeviceSecret(code);
        server_ = std::make_unique<HttpServer>(*store_, serverOptions_);
        port_ = server_->start("127.0.0.1", 0);
    }

    Store& store() { return *store_; }
    // The database's address: a file path, or a PostgreSQL connection string.
    const std::string& dbPath() const { return dbPath_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    int port() const { return port_; }

    // The request exactly as the reader builds it: script text with the first key, then
    // "&key=" for each further key, values percent-encoded by the reader's encoder.
    HttpReply readerGet(const std::string& script, const Args& args) { return rawGet(readerTarget(script, args)); }

    // GET `target` signed as the device it names.
    HttpReply rawGet(const std::string& target) { return rawGet(target, proofHeaders(target)); }

    // GET `target` with exactly these headers.
    HttpReply rawGet(const std::string& target, const httplib::Headers& headers) { return getFrom(port_, target, headers); }

    // The reader's proof headers for `target`, as device `code` (default: the device the
    // query names, else DEV-11), stamped `unixSeconds` (default: now), covering
    // `recordId` (the record id header is the caller's to add).
    httplib::Headers proofHeaders(const std::string& target, std::string code = {},
                                  std::optional<std::int64_t> unixSeconds = {}, std::string nonce = {},
                                  const std::string& recordId = {})
    {
        if (code.empty())
            code = deviceCodeNamedIn(target);
        const auto secret = secrets_.count(code) ? secrets_.at(code) : std::string("no secret");
        return signedHeaders(secret, code, target, unixSeconds.value_or(unixNow()),
                             nonce.empty() ? newProofNonce() : nonce, recordId);
    }

    const std::string& secretOf(const std::string& code) const { return secrets_.at(code); }

    // Everything but the ledger, as the operator lists it.
    std::string snapshot()
    {
        std::ostringstream text;
        for (const auto& card : store_->cards())
            text << card.number << ' ' << card.balanceCents << ' ' << card.etickets << ' ' << card.disableETicket << ' '
                 << card.liveCard << '\n';
        for (const auto& device : store_->devices())
            for (const auto& [tag, value] : device)
                text << tag << '=' << value << ' ';
        for (const auto& staff : store_->staff()) {
            text << '\n' << staff.card << ' ' << staff.staffId;
            for (const auto& [device, levels] : staff.access)
                for (const auto& level : levels)
                    text << ' ' << device << ':' << level;
        }
        return text.str();
    }

    std::int64_t balanceOf(const std::string& card) { return store_->card(card).value().balanceCents; }

    // The reader-built target of a script request (path and query as sent).
    std::string readerTarget(const std::string& script, const Args& args)
    {
        QString scriptText = QString::fromStdString(script);
        QString first;
        QueryArgs more;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const QString value = QString::fromUtf8(args[i].second.data(), static_cast<qsizetype>(args[i].second.size()));
            if (i == 0) {
                scriptText += QStringLiteral("?") + QString::fromStdString(args[i].first) + QStringLiteral("=");
                first = value;
            } else {
                more.emplace_back(QStringLiteral("&") + QString::fromStdString(args[i].first) + QStringLiteral("="), value);
            }
        }
        const QString host = QStringLiteral("127.0.0.1:%1").arg(port_);
        const QString url = requestAddress(host, QString::fromStdString(serverOptions_.scriptPath), scriptText, first, more);
        return url.mid(QStringLiteral("http://").size() + host.size()).toStdString();
    }

private:
    std::string deviceCodeNamedIn(const std::string& target)
    {
        httplib::Params params;
        const auto query = target.find('?');
        if (query != std::string::npos)
            httplib::detail::parse_query_text(target.substr(query + 1), params);
        if (auto code = params.find("code"); code != params.end() && !code->second.empty())
            return code->second;
        if (auto id = params.find("device_id"); id != params.end())
            for (const auto& [code, secret] : secrets_)
                if (store_->deviceKey(code) && store_->deviceKey(code)->deviceId == id->second)
                    return code;
        return "DEV-11";
    }

    TempDir dir_;
    TestDatabase db_;  // an SQLite file in dir_, or a PostgreSQL schema (see TestDatabase.h)
    std::string dbPath_;
    std::unique_ptr<Store> store_;
    HttpServer::Options serverOptions_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::map<std::string, std::string> secrets_;  // device code -> secret
};

}  // namespace pellindrow::bo::test
