#pragma once
// A small HTTP server on loopback for tests: records each request target (path and
// raw query, exactly as the reader sent it) and serves canned replies per script.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace pellindrow::test {

class ServingThread;

class FixtureServer {
public:
    FixtureServer();
    // Listens on this exact loopback port: a back office coming back up where the
    // reader last found it. Throws when the port cannot be bound.
    // `prepare` runs before it listens (replies, delays, holds for its first request).
    explicit FixtureServer(int port, const std::function<void(FixtureServer&)>& prepare = {});
    ~FixtureServer();

    // "127.0.0.1:PORT", for App.WebAddress.
    QString address() const;
    int port() const;

    // Reply body for a script name (e.g. "qel_getbalance.php"); others get "".
    void setReply(const QString& script, const QString& body);
    // Holds replies to `script` back for `ms` before answering.
    void setDelay(const QString& script, int ms);
    // Holds every reply to `script` back until releaseHeld(), however long that takes:
    // for a test that must look at the reader while a request is surely on its way.
    void hold(const QString& script);
    void releaseHeld();
    // Every reply says the back office applies record ids once, as the reference one does.
    void setIdempotent(bool on);

    // Request targets received so far ("/QEL/qel_getbalance.php?bcode=123").
    QStringList requests() const;
    void clearRequests();
    // Waits until at least `n` requests arrived (bounded); true when they did.
    bool waitForRequests(int n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

    // Stops listening, so connections are refused (the back office is down).
    void stop();

private:
    void listen(int port);

    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<ServingThread> serving_;
    mutable std::mutex mutex_;  // guards replies_, delays_, held_, requests_, idempotent_
    std::condition_variable released_;
    std::set<std::string> held_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, int> delays_;
    bool idempotent_ = false;
    std::vector<std::string> requests_;
};

}  // namespace pellindrow::test
