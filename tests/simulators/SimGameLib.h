#pragma once
// Opens the simulated game built in this build tree, the way the reader does, and
// looks up its functions by name.

#include "simulators/game/simgame_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <dlfcn.h>

// The four GPIO calls the reader makes, as the board's library declares them. Only
// their types are used here; the functions are reached through dlsym.
extern "C" {
int wiringPiSetupGpio(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
}

namespace pellindrow::test {

inline std::string simGamePath()
{
    return PELLINDROW_SIMGAME_LIBRARY;
}

class SimGameLib {
public:
    SimGameLib() { open(); }
    ~SimGameLib() { close(); }
    SimGameLib(const SimGameLib&) = delete;
    SimGameLib& operator=(const SimGameLib&) = delete;

    void open()
    {
        if (!handle_)
            handle_ = dlopen(simGamePath().c_str(), RTLD_NOW);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void close()
    {
        if (handle_)
            dlclose(handle_);
        handle_ = nullptr;
    }
    bool isOpen() const { return handle_ != nullptr; }

    void* symbol(const char* name) const
    {
        void* p = handle_ ? dlsym(handle_, name) : nullptr;
        if (!p)
            ADD_FAILURE() << "missing symbol " << name;
        return p;
    }

private:
    void* handle_ = nullptr;
};

}  // namespace pellindrow::test

// Calls a function of the game through `lib` with its declared signature.
#define SIMGAME(lib, fn) (reinterpret_cast<decltype(&::fn)>((lib).symbol(#fn)))
