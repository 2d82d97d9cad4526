// The libgpiod (v1) calls the reader makes on the kernel's GPIO character device,
// answered by the game (libgpiod.so.2). Lines are requested and released as the
// kernel does it: a line held by one request is busy for any other until released
// (or its chip closed), a value is read or set only through a request, and an output
// takes its first level at the request. One chip, whatever its path: the game's
// lines by their Broadcom numbers.

#include "GameCore.h"
#include "simgame_api.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kLines = 64;

struct Chip {
    std::string path;
};

struct Line {
    int offset = 0;
    Chip* owner = nullptr;  // the chip it was last taken from (gpiod_chip_get_line)
    int request = SIMGAME_LINE_FREE;
    std::string consumer;
    int requests = 0;  // requests granted since the process started
    bool heldElsewhere = false;  // failure mode: another program holds the line
};

struct Lines {
    std::mutex mutex;  // guards every field below
    Line line[kLines];
    std::string lastChipPath;
    int chipsOpen = 0;
    Lines()
    {
        for (int i = 0; i < kLines; ++i)
            line[i].offset = i;
    }
};

// Never destroyed: a reader's late calls may outlive static destruction at exit.
Lines& lines()
{
    static Lines* l = new Lines;
    return *l;
}

int request(Line* line, const char* consumer, int kind, int value)
{
    Lines& l = lines();
    {
        std::lock_guard lock(l.mutex);
        if (!line || !line->owner) {
            errno = EINVAL;
            return -1;
        }
        if (line->request != SIMGAME_LINE_FREE || line->heldElsewhere) {
            errno = EBUSY;
            return -1;
        }
        line->request = kind;
        line->consumer = consumer ? consumer : "";
        ++line->requests;
    }
    simgame::setMode(line->offset, kind == SIMGAME_LINE_OUTPUT ? 1 : 0);
    if (kind == SIMGAME_LINE_OUTPUT)
        simgame::write(line->offset, value != 0 ? 1 : 0);
    return 0;
}

void releaseLocked(Line* line)
{
    line->request = SIMGAME_LINE_FREE;
    line->consumer.clear();
}

}  // namespace

SIMGAME_EXPORT void* gpiod_chip_open(const char* path)
{
    if (!path || simgame::setup() != 0) {
        errno = ENOENT;
        return nullptr;
    }
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    l.lastChipPath = path;
    ++l.chipsOpen;
    return new Chip{path};
}

SIMGAME_EXPORT void gpiod_chip_close(void* chip)
{
    if (!chip)
        return;
    Chip* c = static_cast<Chip*>(chip);
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    for (Line& line : l.line) {
        if (line.owner == c) {
            releaseLocked(&line);
            line.owner = nullptr;
        }
    }
    --l.chipsOpen;
    delete c;
}

SIMGAME_EXPORT void* gpiod_chip_get_line(void* chip, unsigned int offset)
{
    if (!chip || offset >= unsigned(kLines)) {
        errno = EINVAL;
        return nullptr;
    }
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    Line* line = &l.line[offset];
    if (line->request == SIMGAME_LINE_FREE)
        line->owner = static_cast<Chip*>(chip);
    return line;
}

SIMGAME_EXPORT int gpiod_line_request_output(void* line, const char* consumer, int default_val)
{
    return request(static_cast<Line*>(line), consumer, SIMGAME_LINE_OUTPUT, default_val);
}

SIMGAME_EXPORT int gpiod_line_request_both_edges_events(void* line, const char* consumer)
{
    return request(static_cast<Line*>(line), consumer, SIMGAME_LINE_BOTH_EDGES, 0);
}

SIMGAME_EXPORT void gpiod_line_release(void* line)
{
    if (!line)
        return;
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    releaseLocked(static_cast<Line*>(line));
}

SIMGAME_EXPORT int gpiod_line_set_value(void* line, int value)
{
    Line* ln = static_cast<Line*>(line);
    {
        Lines& l = lines();
        std::lock_guard lock(l.mutex);
        if (!ln || ln->request != SIMGAME_LINE_OUTPUT) {
            errno = EPERM;
            return -1;
        }
    }
    simgame::write(ln->offset, value);
    return 0;
}

SIMGAME_EXPORT int gpiod_line_get_value(void* line)
{
    Line* ln = static_cast<Line*>(line);
    {
        Lines& l = lines();
        std::lock_guard lock(l.mutex);
        if (!ln || ln->request == SIMGAME_LINE_FREE) {
            errno = EPERM;
            return -1;
        }
    }
    return simgame::read(ln->offset);
}

// ---- Control side (simgame_api.h) ----

SIMGAME_EXPORT int simgame_line_request(int pin)
{
    if (pin < 0 || pin >= kLines)
        return SIMGAME_LINE_FREE;
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    return l.line[pin].request;
}

SIMGAME_EXPORT int simgame_line_requests(int pin)
{
    if (pin < 0 || pin >= kLines)
        return 0;
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    return l.line[pin].requests;
}

SIMGAME_EXPORT size_t simgame_line_consumer(int pin, char* out, size_t size)
{
    std::string consumer;
    if (pin >= 0 && pin < kLines) {
        Lines& l = lines();
        std::lock_guard lock(l.mutex);
        consumer = l.line[pin].consumer;
    }
    if (out && size) {
        const size_t n = std::min(consumer.size(), size - 1);
        std::memcpy(out, consumer.data(), n);
        out[n] = '\0';
    }
    return consumer.size();
}

SIMGAME_EXPORT size_t simgame_chip_path(char* out, size_t size)
{
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    if (out && size) {
        const size_t n = std::min(l.lastChipPath.size(), size - 1);
        std::memcpy(out, l.lastChipPath.data(), n);
        out[n] = '\0';
    }
    return l.lastChipPath.size();
}

SIMGAME_EXPORT int simgame_chips_open(void)
{
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    return l.chipsOpen;
}

SIMGAME_EXPORT void simgame_hold_line_elsewhere(int pin, int on)
{
    if (pin < 0 || pin >= kLines)
        return;
    Lines& l = lines();
    std::lock_guard lock(l.mutex);
    l.line[pin].heldElsewhere = on != 0;
}
