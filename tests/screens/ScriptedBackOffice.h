#pragma once
// A loopback back office whose reply can depend on the query as well as on the script,
// so one staff card can be an employee without being an administrator. Records every
// request target exactly as the reader sent it.

#include "tests/support/ServingThread.h"

#include <QString>
#include <QStringList>

#include <httplib.h>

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
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req.target);
                // The last rule that matches wins.
                for (const Rule& rule : rules_) {
                    if (rule.script == script && req.target.find(rule.queryPart) != std::string::npos)
                        body = rule.body;
                }
            }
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
    mutable std::mutex mutex_;  // guards rules_, requests_
    std::vector<Rule> rules_;
    std::vector<std::string> requests_;
};

}  // namespace pellindrow::test
