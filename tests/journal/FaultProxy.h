#pragma once
// A faulty network between readers and the reference back office, on loopback. Every
// request of a reader goes through it and meets, at random, one of the faults a hostile
// network and a failing back office give:
//
//   refused      for a spell the port is closed: connects are refused
//   connect time-out  for a spell the port takes no connection (its queue is full, so
//                the reader's SYNs are dropped, as for a back office off the network)
//   503          answered here, nothing forwarded ("storage unavailable")
//   500          answered here; half of them after the back office has applied it
//   400          answered here to a record the back office has never seen (it refuses
//                it for good; a record it has applied is never answered so)
//   late         forwarded and applied, its answer held past the reader's time-out
//   dropped      the connection closed without an answer; half of them after the
//                back office has applied it
//
// Threads: one thread owns the listening socket (accepts, and runs the spells); each
// connection is served on a thread of its own. Figures may be read from any thread.

#include <QString>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace pellindrow::test {

class FaultProxy {
public:
    struct Options {
        int upstreamPort = 0;  // the back office, on 127.0.0.1
        unsigned seed = 1;
        // Chances per request.
        double answer503 = 0.02;
        double answer500 = 0.02;
        double answer400 = 0.01;
        double late = 0.01;
        double dropped = 0.02;
        // Mean seconds between spells (0: none) and their lengths in ms.
        double refusedEverySeconds = 20;
        int refusedMinMs = 200, refusedMaxMs = 1500;
        double blackHoleEverySeconds = 45;
        int blackHoleMinMs = 2200, blackHoleMaxMs = 3200;
        // How long a late answer is held: past the reader's time-out for records
        // (recordTimeoutSeconds) and for the card look-up of a swipe (3 s).
        int recordTimeoutSeconds = 2;
    };

    struct Figures {
        long requests = 0, forwarded = 0, records = 0;
        long answered503 = 0, answered500 = 0, answered500Applied = 0, answered400 = 0;
        long late = 0, dropped = 0, droppedApplied = 0;
        long refusedSpells = 0, blackHoleSpells = 0;
        long msRefused = 0, msBlackHole = 0;
    };

    explicit FaultProxy(const Options& options);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // host:port the readers are given.
    QString address() const;
    // Off: every request is forwarded and answered, no spell begins.
    void setFaults(bool on) { faults_ = on; }
    Figures figures() const;

private:
    enum class Fault { None, Answer503, Answer500, Answer500Applied, Answer400, Late, Dropped, DroppedApplied };

    void acceptLoop();
    bool openListener();
    void serve(int client);
    Fault draw(bool record, bool delayable, const std::string& recordId);
    // Sends `request` to the back office and returns its whole answer ("" on failure).
    std::string forward(const std::string& request);

    Options options_;
    int port_ = 0;
    int listener_ = -1;  // owned by the accept thread once it runs
    std::atomic<bool> faults_{true};
    std::atomic<bool> stopping_{false};
    std::atomic<int> serving_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;  // guards rng_, figures_, forwardedIds_
    std::mt19937 rng_;
    Figures figures_;
    std::set<std::string> forwardedIds_;  // record ids the back office has been sent
};

}  // namespace pellindrow::test
