#pragma once
// The reader's serial line wired straight to a KioskMachine, without a pty: the reply
// is there as soon as the request has been written. For tests that step a manual
// clock and for the fault run, where thousands of sessions must run in seconds.

#include "KioskMachine.h"
#include "kiosk/ElautLine.h"

#include <atomic>
#include <mutex>

namespace pellindrow::sim {

class MachineLine final : public ElautLine {
public:
    explicit MachineLine(KioskMachine& machine) : machine_(machine) {}

    bool open() override
    {
        open_ = machine_.behaviour() != KioskBehaviour::Vanished;
        return open_;
    }
    bool isOpen() const override { return open_; }
    bool write(const QByteArray& bytes) override
    {
        if (!open_)
            return false;
        std::lock_guard lock(mutex_);
        written_.append(bytes);
        incoming_.append(machine_.receive(bytes));
        return true;
    }
    QByteArray readAvailable() override
    {
        std::lock_guard lock(mutex_);
        QByteArray out;
        out.swap(incoming_);
        return out;
    }
    void drainFlushClose() override
    {
        std::lock_guard lock(mutex_);
        incoming_.clear();
        open_ = false;
        ++closes_;
    }

    // Tests: bytes the machine sends without being asked, and what the reader wrote.
    void inject(const QByteArray& bytes)
    {
        std::lock_guard lock(mutex_);
        incoming_.append(bytes);
    }
    QByteArray written() const
    {
        std::lock_guard lock(mutex_);
        return written_;
    }
    int closes() const
    {
        std::lock_guard lock(mutex_);
        return closes_;
    }

private:
    KioskMachine& machine_;
    mutable std::mutex mutex_;  // guards written_, incoming_, closes_
    QByteArray written_;
    QByteArray incoming_;
    int closes_ = 0;
    std::atomic<bool> open_{false};
};

}  // namespace pellindrow::sim
