/*
 * Answers GET requests with canned bodies looked up by script name, on server threads, while the
 * test thread changes the tables and reads the recorded targets. One mutex guards that shared
 * state, and a condition variable parks replies to held scripts. Handlers must be registered
 * before serving starts, so both constructors finish through the same listening step.
 */
#include "tests/support/FixtureServer.h"

#include "tests/support/ServingThread.h"

namespace pellindrow::test {

FixtureServer::FixtureServer() : server_(std::make_unique<httplib::Server>())
{
    listen(0);
}

FixtureServer::FixtureServer(int port, const std::function<void(FixtureServer&)>& prepare)
    : server_(std::make_unique<httplib::Server>())
{
    // Runs while serving_ is still null, so the callback may set replies, delays and holds but
    // must not call address(), port() or stop().
    if (prepare)
        prepare(*this);
    listen(port);
}

void FixtureServer::listen(int port)
{
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // "/QEL/qel_getbalance.php" gives "qel_getbalance.php"; the path "/" gives an empty name.
        std::string script = req.path.substr(req.path.rfind('/') + 1);
        int delay = 0;
        std::string body;
        bool idempotent = false;
        {
            std::unique_lock lock(mutex_);
            // Header requests are the reader's network probe, not back-office calls.
            if (req.method == "GET")
                requests_.push_back(req.target);
            // The target is already recorded, so waitForRequests() can see a held request. Waiting
            // gives up the mutex, and the lookups below come after it, so a reply set during the
            // hold is the one served.
            released_.wait(lock, [&] { return !held_.contains(script); });
            if (auto it = delays_.find(script); it != delays_.end())
                delay = it->second;
            if (auto it = replies_.find(script); it != replies_.end())
                body = it->second;
            idempotent = idempotent_;
        }
        // Sleeps without the mutex, so a slow script doesn't block other requests or the test's
        // calls.
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (idempotent)
            res.set_header("Pellindrow-Idempotent", "1");
        res.set_content(body, "text/html");
    });
    serving_ = std::make_unique<ServingThread>(*server_, port);
}

void FixtureServer::hold(const QString& script)
{
    std::lock_guard lock(mutex_);
    held_.insert(script.toStdString());
}

void FixtureServer::releaseHeld()
{
    {
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    released_.notify_all();
}

void FixtureServer::setIdempotent(bool on)
{
    std::lock_guard lock(mutex_);
    idempotent_ = on;
}

FixtureServer::~FixtureServer()
{
    stop();
}

void FixtureServer::stop()
{
    // A handler still parked on a hold would keep its server thread from finishing.
    releaseHeld();
    serving_->stop();
}

QString FixtureServer::address() const
{
    return serving_->address();
}

int FixtureServer::port() const
{
    return serving_->port();
}

void FixtureServer::setReply(const QString& script, const QString& body)
{
    std::lock_guard lock(mutex_);
    replies_[script.toStdString()] = body.toStdString();
}

void FixtureServer::setDelay(const QString& script, int ms)
{
    std::lock_guard lock(mutex_);
    delays_[script.toStdString()] = ms;
}

QStringList FixtureServer::requests() const
{
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const auto& r : requests_)
        out << QString::fromStdString(r);
    return out;
}

void FixtureServer::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool FixtureServer::waitForRequests(int n, std::chrono::milliseconds bound) const
{
    // Counts requests since the last clearRequests(); a zero bound returns false without looking.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (static_cast<int>(requests_.size()) >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace pellindrow::test
