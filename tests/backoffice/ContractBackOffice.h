#pragma once
// A loopback back office that keeps the record contract: each record id
// ("Pellindrow-Record-Id") is applied once, and when it applies ids once it answers a
// repeat with the first answer and says so ("Pellindrow-Idempotent: 1"). Faults are
// named: the next answers can be a given status, with or without the record applied
// (a 503 "nothing was recorded", a 500 after the write). Told a device's secret, it
// refuses a request without that device's proof (403, nothing recorded), as a back office
// that knows the secret does. Everything it received is kept for the test to read.

#include "protocol/DeviceProof.h"
#include "tests/support/ServingThread.h"

#include <QString>
#include <QStringList>

#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellindrow::test {

class ContractBackOffice {
public:
    struct Received {
        std::string target;    // path and query exactly as sent
        std::string recordId;  // empty when the request carried none
        int status = 0;        // what it was answered
        bool proven = false;   // it carried a device proof that holds for the secret
    };

    explicit ContractBackOffice(bool idempotent) : idempotent_(idempotent)
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~ContractBackOffice()
    {
        serving_->stop();
    }

    QString address() const { return serving_->address(); }

    // The next `count` requests to `script` are answered with `status`; `applied` says
    // whether the record is kept anyway (a 500 after the write) or not (a 503).
    void answerNext(const std::string& script, int status, bool applied, int count = 1)
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < count; ++i)
            faults_[script].push_back({true, status, applied});
    }
    // From now on every request needs the proof of device `code`, signed with `secret`.
    void requireProof(const std::string& code, const std::string& secret)
    {
        std::lock_guard lock(mutex_);
        proofCode_ = code;
        proofSecret_ = secret;
    }
    void setBody(const std::string& script, const std::string& body)
    {
        std::lock_guard lock(mutex_);
        bodies_[script] = body;
    }

    std::vector<Received> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // How often a request target was applied as a record.
    int applied(const std::string& target) const
    {
        std::lock_guard lock(mutex_);
        auto it = appliedTargets_.find(target);
        return it == appliedTargets_.end() ? 0 : it->second;
    }
    int answeredFromMemory() const
    {
        std::lock_guard lock(mutex_);
        return repeats_;
    }

private:
    struct Planned {
        bool fault;
        int status;
        bool applied;
    };
    struct Answer {
        int status;
        std::string body;
    };

    void serve(const httplib::Request& req, httplib::Response& res)
    {
        const std::string script = req.path.substr(req.path.rfind('/') + 1);
        const std::string id = req.get_header_value("Pellindrow-Record-Id");
        std::lock_guard lock(mutex_);
        if (idempotent_)
            res.set_header("Pellindrow-Idempotent", "1");
        const bool proven = provenLocked(req, id);
        if (!proofSecret_.empty() && !proven) {
            received_.push_back({req.target, id, 403, false});
            res.status = 403;
            res.set_content("<response><status>0</status><error>device proof missing, nothing was recorded</error></response>",
                            "text/html");
            return;
        }
        if (idempotent_ && !id.empty()) {
            if (auto it = answers_.find(id); it != answers_.end()) {
                ++repeats_;
                received_.push_back({req.target, id, it->second.status, proven});
                res.status = it->second.status;
                res.set_content(it->second.body, "text/html");
                return;
            }
        }
        Planned plan{false, 200, true};
        if (auto it = faults_.find(script); it != faults_.end() && !it->second.empty()) {
            plan = it->second.front();
            it->second.pop_front();
        }
        const std::string body = plan.fault ? std::string() : bodies_[script];
        if (plan.applied) {
            ++appliedTargets_[req.target];
            // What the write itself answered, kept with it; a fault after the write does
            // not change it.
            if (!id.empty())
                answers_[id] = {200, bodies_[script]};
        }
        received_.push_back({req.target, id, plan.status, proven});
        res.status = plan.status;
        res.set_content(body, "text/html");
    }

    bool provenLocked(const httplib::Request& req, const std::string& recordId) const
    {
        const std::string code = req.get_header_value(protocol::kProofDeviceHeader);
        const std::string time = req.get_header_value(protocol::kProofTimeHeader);
        const std::string nonce = req.get_header_value(protocol::kProofNonceHeader);
        const std::string proof = req.get_header_value(protocol::kProofHeader);
        if (proofSecret_.empty() || code != proofCode_ || time.empty() || !protocol::isNonce(nonce) ||
            time.find_first_not_of("0123456789") != std::string::npos || time.size() > 12)
            return false;
        return proof == protocol::proofOf(proofSecret_, protocol::kProofVersion,
                                          {code, req.method, req.target, std::stoll(time), nonce, recordId});
    }

    const bool idempotent_;
    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, std::deque<Planned>> faults_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, Answer> answers_;  // by record id
    std::map<std::string, int> appliedTargets_;
    std::vector<Received> received_;
    int repeats_ = 0;
    std::string proofCode_, proofSecret_;
};

}  // namespace pellindrow::test
