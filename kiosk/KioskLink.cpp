/*
 * Runs queued jobs one at a time on a dedicated thread. post() appends under the mutex and wakes
 * serve(), which runs each job and then signals waitIdle(). The destructor only sets a flag, so
 * serve() empties the queue before closing the line.
 */
#include "kiosk/KioskLink.h"

namespace pellindrow {

KioskLink::KioskLink(std::unique_ptr<ElautLine> line, Elaut::Host& host)
    : line_(std::move(line)), elaut_(*line_, host)
{
    owner_.setObjectName(QStringLiteral("kiosk-link"));
    owner_.start();
}

KioskLink::~KioskLink()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // serve() uses the members until it returns, so they must not be destroyed earlier.
    owner_.wait();
}

void KioskLink::post(Job job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void KioskLink::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

// Link thread.
void KioskLink::serve()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                break;  // stopping, and nothing left to do
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, or waitIdle() could return with this job still
            // to run.
            busy_ = true;
        }
        // Run unlocked, so other threads, or the job itself, can post meanwhile.
        job(elaut_);
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
    // The line was opened on this thread and is closed on it.
    line_->drainFlushClose();
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    idle_.notify_all();
}

}  // namespace pellindrow
