#pragma once
// A loopback back office whose reply can depend on the query as well as on the script,
// so one staff card can be an employee without being an administrator. Records every
// request target exactly as the reader sent it.

#include "tests/support/ServingThread.h"

#include <QString>
#include <QStringList>

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellindrow::test {

class ScriptedBackOffice {
public:
    ScriptedBackOffice()
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string script = req.path.substr(req.path.rfind('/') + 1);
            std::string body;
            int delayMs = 0;
            int status = 200;
            bool idempotent = false;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req.target);
                // The last rule that matches wins.
                for (const Rule& rule : rules_) {
                    if (rule.script == script && req.target.find(rule.queryPart) != std::string::npos)
                        body = rule.body;
                }
                if (auto it = delays_.find(script); it != delays_.end())
                    delayMs = it->second;
                if (auto it = statuses_.find(script); it != statuses_.end())
                    status = it->second;
                idempotent = idempotent_;
            }
            // The answer comes late: the back office has done its work, the reader may
            // have given up on it.
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            res.status = status;
            if (idempotent)
                res.set_header("Pellindrow-Idempotent", "1");
            res.set_content(body, "text/html");
        });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~ScriptedBackOffice()
    {
        serving_->stop();
    }

    QString address() const { return serving_->address(); }
    // Stops listening: the back office is down, connections are refused.
    void stop() { serving_->stop(); }

    // Reply for `script` whenever the request target contains `queryPart` ("" = any).
    void setReply(const QString& script, const QString& body, const QString& queryPart = QString())
    {
        std::lock_guard lock(mutex_);
        rules_.push_back({script.toStdString(), queryPart.toStdString(), body.toStdString()});
    }

    // Answers to `script` come `ms` late (0: at once).
    void setDelay(const QString& script, int ms)
    {
        std::lock_guard lock(mutex_);
        delays_[script.toStdString()] = ms;
    }
    // Answers to `script` carry this HTTP status (200 by default; 503: "nothing was
    // recorded, try again").
    void setStatus(const QString& script, int status)
    {
        std::lock_guard lock(mutex_);
        statuses_[script.toStdString()] = status;
    }

    // Every answer says the back office applies record ids once, as the reference one does.
    void setIdempotent(bool on)
    {
        std::lock_guard lock(mutex_);
        idempotent_ = on;
    }

    QStringList requests() const
    {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const auto& r : requests_)
            out << QString::fromStdString(r);
        return out;
    }
    void clearRequests()
    {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    struct Rule {
        std::string script;
        std::string queryPart;
        std::string body;
    };
    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards rules_, requests_, delays_, statuses_, idempotent_
    std::vector<Rule> rules_;
    std::map<std::string, int> delays_;
    std::map<std::string, int> statuses_;
    std::vector<std::string> requests_;
    bool idempotent_ = false;
};

}  // namespace pellindrow::test
