/*
 * Opens a shared library by path and calls its exported C functions by name, looking each one up
 * afresh on every call. Without the library or the symbol, the four readings give -1 and paying
 * does nothing.
 */
#include "demo/SimGame.h"

#include <dlfcn.h>

namespace pellindrow::demo {

SimGame::SimGame(const QString& library)
{
    handle_ = dlopen(library.toLocal8Bit().constData(), RTLD_NOW);
    if (!handle_)
        error_ = QString::fromLocal8Bit(dlerror());
}

template <typename F>
F SimGame::lookup(const char* name) const
{
    // dlsym carries no type, so F must match the exported function's real signature.
    return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
}

int SimGame::coinPulses() const
{
    auto f = lookup<int (*)()>("simgame_coin_pulses");
    return f ? f() : -1;
}

int SimGame::ticketsPaid() const
{
    auto f = lookup<int (*)()>("simgame_tickets_paid");
    return f ? f() : -1;
}

int SimGame::ticketsPending() const
{
    auto f = lookup<int (*)()>("simgame_tickets_pending");
    return f ? f() : -1;
}

int SimGame::ticketLine() const
{
    auto f = lookup<int (*)()>("simgame_ticket_line");
    return f ? f() : -1;
}

void SimGame::payTickets(int n) const
{
    if (auto f = lookup<int (*)(int)>("simgame_pay_tickets"))
        f(n);
}

}  // namespace pellindrow::demo
