#pragma once
// The simulated game's control functions, looked up in the same library file the
// reader loads as its GPIO library, so the caller (a test, the demo) and the reader
// share one game.

#include "simulators/game/simgame_api.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace pellindrow::sim {

class SimGame {
public:
    // The simulated games of this build tree: the one place that knows where they are.
    // path() stands in for wiringPi, gpiodPath() for libgpiod on the character device.
    static QString path() { return QStringLiteral(PELLINDROW_SIMGAME_LIBRARY); }
    static QString gpiodPath() { return QStringLiteral(PELLINDROW_SIMGAME_GPIOD_LIBRARY); }

    // Opens `library` and puts the game back to a fresh state.
    explicit SimGame(const QString& library = path())
    {
        handle_ = dlopen(library.toLocal8Bit().constData(), RTLD_NOW);
        if (!handle_)
            throw std::runtime_error(std::string("simulated game missing: ") + dlerror());
        reset();
    }
    ~SimGame()
    {
        if (handle_)
            dlclose(handle_);
    }
    SimGame(const SimGame&) = delete;
    SimGame& operator=(const SimGame&) = delete;

    void reset() { fn<void (*)()>("simgame_reset")(); }
    int coinPulses() { return fn<int (*)()>("simgame_coin_pulses")(); }
    void setCoinIdleLevel(int level) { fn<void (*)(int)>("simgame_set_coin_idle_level")(level); }
    int pinLevel(int pin) { return fn<int (*)(int)>("simgame_pin_level")(pin); }
    int pinMode(int pin) { return fn<int (*)(int)>("simgame_pin_mode")(pin); }
    int setupCalls() { return fn<int (*)()>("simgame_setup_calls")(); }
    // Named failure mode: the board's GPIO cannot be opened.
    void failSetupOn(bool on = true) { fn<void (*)(int)>("simgame_fail_setup")(on); }
    void setMinPulseMs(int pin, int ms) { fn<void (*)(int, int)>("simgame_set_min_pulse_ms")(pin, ms); }
    int missedPulses(int pin) { return fn<int (*)(int)>("simgame_missed_pulses")(pin); }

    // The ticket dispenser: the game asks for `n` tickets (after a gap, when queued).
    void payTickets(int n) { fn<int (*)(int)>("simgame_pay_tickets")(n); }
    void queueTickets(int n, int gapMs) { fn<int (*)(int, int)>("simgame_queue_tickets")(n, gapMs); }
    int notches() { return fn<int (*)()>("simgame_notches")(); }
    int ticketsPaid() { return fn<int (*)()>("simgame_tickets_paid")(); }
    int ticketsPending() { return fn<int (*)()>("simgame_tickets_pending")(); }
    int ticketLine() { return fn<int (*)()>("simgame_ticket_line")(); }

    // The character device (the libgpiod stand-in only).
    int lineRequest(int pin) { return fn<int (*)(int)>("simgame_line_request")(pin); }
    int lineRequests(int pin) { return fn<int (*)(int)>("simgame_line_requests")(pin); }
    std::string lineConsumer(int pin) { return text("simgame_line_consumer", pin); }
    std::string chipPath() { return text("simgame_chip_path", -1); }
    int chipsOpen() { return fn<int (*)()>("simgame_chips_open")(); }
    void holdLineElsewhere(int pin, bool on) { fn<void (*)(int, int)>("simgame_hold_line_elsewhere")(pin, on); }

    std::vector<simgame_write> writes()
    {
        auto get = fn<size_t (*)(simgame_write*, size_t)>("simgame_writes");
        std::vector<simgame_write> out(get(nullptr, 0));
        out.resize(get(out.data(), out.size()));
        return out;
    }
    std::vector<simgame_write> writesTo(int pin)
    {
        std::vector<simgame_write> out;
        for (const simgame_write& w : writes())
            if (w.pin == pin)
                out.push_back(w);
        return out;
    }

private:
    // A text copied out by `name` (with a pin first unless pin is -1).
    std::string text(const char* name, int pin)
    {
        char buf[256];
        if (pin >= 0)
            fn<size_t (*)(int, char*, size_t)>(name)(pin, buf, sizeof buf);
        else
            fn<size_t (*)(char*, size_t)>(name)(buf, sizeof buf);
        return buf;
    }
    template <typename F>
    F fn(const char* name)
    {
        void* p = dlsym(handle_, name);
        if (!p)
            throw std::runtime_error(std::string("simulated game lacks ") + name);
        return reinterpret_cast<F>(p);
    }
    void* handle_ = nullptr;
};

}  // namespace pellindrow::sim
