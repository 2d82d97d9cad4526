#pragma once
// The one owner of the kiosk's serial line: a thread that makes every exchange, one
// after the other, in the order the jobs were posted. The enable timer on the main
// thread and the counting task's polls both go through it, so their frames and
// waits can never interleave on the wire; replies are still matched by command letter.

#include "kiosk/Elaut.h"
#include "kiosk/ElautLine.h"

#include <QThread>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace pellindrow {

class KioskLink {
public:
    using Job = std::function<void(Elaut&)>;

    // `host` hears from the protocol on the link's thread.
    KioskLink(std::unique_ptr<ElautLine> line, Elaut::Host& host);
    // Runs the jobs still queued, then stops the thread.
    ~KioskLink();
    KioskLink(const KioskLink&) = delete;
    KioskLink& operator=(const KioskLink&) = delete;

    // Any thread: queues `job` for the link's thread and returns at once.
    void post(Job job);

    // Any thread: runs `fn` on the link's thread and waits for its result.
    template <typename Fn>
    auto call(Fn fn) -> decltype(fn(std::declval<Elaut&>()))
    {
        using R = decltype(fn(std::declval<Elaut&>()));
        auto task = std::make_shared<std::packaged_task<R(Elaut&)>>(std::move(fn));
        auto result = task->get_future();
        post([task](Elaut& e) { (*task)(e); });
        return result.get();
    }

    // Any thread: returns once nothing is queued or running.
    void waitIdle();

    // Read from any thread.
    bool StillAdding() const { return elaut_.StillAdding(); }
    void setStillAdding(bool on) { elaut_.setStillAdding(on); }
    int ErrorPass() const { return elaut_.ErrorPass(); }
    QString JustClearedBalance() const { return elaut_.JustClearedBalance(); }

private:
    class Owner : public QThread {
    public:
        explicit Owner(KioskLink& link) : link_(link) {}
        void run() override { link_.serve(); }

    private:
        KioskLink& link_;
    };
    void serve();

    std::unique_ptr<ElautLine> line_;
    Elaut elaut_;  // touched by the owner thread only, except its thread-safe reads
    std::mutex mutex_;  // guards jobs_, busy_, stopping_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    Owner owner_{*this};
};

}  // namespace pellindrow
