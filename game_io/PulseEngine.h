#pragma once
// Pulses that a game must accept: a line is driven to its active level and back a
// number of times, each edge at an absolute CLOCK_MONOTONIC deadline, so sleeping and
// writing cost nothing between edges; an edge written late moves the later deadlines
// by its lateness, so no level is ever held shorter than asked. This is the one
// place in the reader that reads the monotonic clock and sleeps outside the clock
// seam; its timing is measured by the pulse benchmark.
//
// Coin-ups run on the engine's own thread (submit), so the main thread stays
// responsive while the coin line is pulsed; trains run one after the other in the
// order they were submitted, each complete. Notch pulses run on the thread that asks
// for them (run), since the counting task must wait for each notch.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pellindrow {

struct PulseTrain {
    int pin = 0;
    int activeLevel = 1;
    int idleLevel = 0;
    int count = 0;           // pulses; none when below 1
    std::int64_t activeNs = 0;  // time at the active level
    std::int64_t restNs = 0;    // time at the idle level after each pulse (negative: none)
    QString purpose;         // what a GPIO failure stops, e.g. "coin-up"
    // Runs on the pulsing thread just before each return to idle: the last moment at
    // which the pulse can still be taken back (a notch is a ticket once it falls).
    // False holds the pulse: the line stays at its active level and the train ends
    // there, that pulse not given.
    std::function<bool()> beforeIdle;
};

struct PulseResult {
    bool completed = false;  // false: a GPIO call failed and the train stopped there
    int pulsesGiven = 0;     // pulses whose active edge was written
    bool held = false;       // the last one held at its active level (beforeIdle)
    // The planned time of every edge (CLOCK_MONOTONIC ns), two per pulse: the active
    // edge, then the return to idle. Filled only when asked for.
    std::vector<std::int64_t> edgeTargetsNs;
};

class PulseEngine {
public:
    PulseEngine();
    ~PulseEngine();
    PulseEngine(const PulseEngine&) = delete;
    PulseEngine& operator=(const PulseEngine&) = delete;

    // The process's engine (its thread starts with the first submit).
    static PulseEngine& instance();

    // Runs `train` on the calling thread and returns when its last rest has passed.
    // A GPIO failure is reported (GPIO::ReportFailure) and ends the train.
    static PulseResult run(const PulseTrain& train, bool recordTargets = false);

    // Runs `train` on the engine's thread after the trains submitted before it.
    // `done` runs on the engine's thread when the train has ended.
    using Done = std::function<void(const PulseResult&)>;
    void submit(PulseTrain train, Done done = {}, bool recordTargets = false);

    // Waits until every submitted train has ended (bounded); true when they have.
    bool waitIdle(int boundMs);
    // Trains submitted and not yet ended.
    int pending() const;
    // Drops the trains submitted and not yet begun (their `done` never runs); the one
    // on the line goes on to its end. For a stop: a train is given whole or not at all.
    int dropQueued();

    // Whether the engine's thread got the real-time priority it asks for.
    bool realTimePriority() const { return realTime_.load(); }

    // The clock the edges are timed on (CLOCK_MONOTONIC, ns).
    static std::int64_t nowNs();

private:
    struct Job {
        PulseTrain train;
        Done done;
        bool recordTargets;
    };
    void loop();

    mutable std::mutex mutex_;  // guards queue_, busy_, stopping_, thread_ start
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> realTime_{false};
    std::thread thread_;
};

}  // namespace pellindrow
