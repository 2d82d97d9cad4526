/* The simulated game's control interface.
 *
 * The simulated game is built twice, once for each way the reader reaches the pins:
 * as libwiringPi.so (the four wiringPi calls: wiringPiSetupGpio, pinMode,
 * digitalWrite, digitalRead) and as libgpiod.so.2 (the libgpiod calls the reader
 * makes on the kernel's GPIO character device). Each exports the functions below,
 * through which tests and the demo drive the game and read what the reader did to
 * it. A test dlopens the same file the reader loads and looks these up with dlsym;
 * both then share one game (each file holds a game of its own).
 *
 * Every function may be called from any thread. The library is never unloaded
 * once loaded, so the game keeps its state across the reader's dlopen/dlclose
 * pairs.
 */
#ifndef PELLINDROW_SIMGAME_API_H
#define PELLINDROW_SIMGAME_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The game's wiring (Broadcom numbering). */
#define SIMGAME_PIN_COIN 4            /* reader -> game: coin input */
#define SIMGAME_PIN_NOTCH 17          /* reader -> game: dispenser notch sensor */
#define SIMGAME_PIN_TICKET_REQUEST 27 /* game -> reader: "dispense a ticket" */

/* A game that outlives the reader's process (a fault run kills the reader, not the
 * machine). When PELLINDROW_SIMGAME_SHARED names a file as the library is loaded,
 * the dispenser and the coin input of the game live in that file, mapped shared:
 * another process asks for tickets by adding to `ordered` and reads what was paid
 * and the coin pulses received from `snap[slot]`. The request line is 1 while
 * ordered > paid. The game writes the other snapshot and then flips `slot`, so a
 * reader killed in the middle of a write leaves the game as it was before that
 * write. A coin line left at its pulse level by a reader that died stays there
 * until the next reader puts it back, which completes that pulse. Use atomic access
 * on both sides. */
struct simgame_shared {
    int64_t ordered;
    int32_t slot;
    int32_t reserved;
    struct {
        int64_t paid;          /* tickets paid (notches that fell while asked for) */
        int32_t notch_level;   /* pin 17 as last written */
        int32_t notch_active;  /* a notch has risen and not yet fallen */
        int64_t coins;         /* coin pulses received (moves away from idle and back) */
        int32_t coin_level;    /* pin 4 as last written */
        int32_t coin_active;   /* a coin pulse has begun and not yet ended */
    } snap[2];
};

/* One digitalWrite as the game saw it. */
struct simgame_write {
    int64_t t_ns; /* CLOCK_MONOTONIC, nanoseconds */
    int pin;
    int value;
};

/* Back to a game fresh from the factory: no writes, no counts, no bursts, every
 * failure mode off, coin idle level low, every pin low and without a mode. */
void simgame_reset(void);

/* The clock of the write log (CLOCK_MONOTONIC in nanoseconds). */
int64_t simgame_now_ns(void);

/* ---- Coin input (pin 4) ---- */

/* Level at which the coin input rests (0 or 1; default 0). Setting it also puts
 * the line at that level and forgets a pulse in progress, so call it before the
 * reader starts pulsing. */
void simgame_set_coin_idle_level(int level);
int simgame_coin_idle_level(void);
/* Coin pulses seen: moves of pin 4 away from the idle level and back. */
int simgame_coin_pulses(void);

/* ---- Ticket dispenser (pins 27 and 17) ---- */

/* Asks the reader for `n` tickets: the request line goes to 1 at once, or, when a
 * burst is already running or queued, as soon as the last one has been paid.
 * Returns 0, or -1 when n < 1. */
int simgame_pay_tickets(int n);
/* Queues a burst of `n` tickets that starts `gap_ms` after the burst before it has
 * been paid (or `gap_ms` from now when nothing is running or queued).
 * Returns 0, or -1 when n < 1 or gap_ms < 0. */
int simgame_queue_tickets(int n, int gap_ms);
/* Every complete notch pulse on pin 17 (a move from 0 to 1 and back to 0). The
 * notch counts when the line falls back to 0. */
int simgame_notches(void);
/* The notches that answered a ticket request (notches given while the request
 * line was 0, such as a ticket advance, are not among them). */
int simgame_tickets_paid(void);
/* Tickets asked for and not yet paid, queued bursts included. */
int simgame_tickets_pending(void);
/* Bursts completely paid. */
int simgame_bursts_paid(void);
/* The level of the ticket request line now (what digitalRead(27) returns). */
int simgame_ticket_line(void);

/* ---- What the reader did ---- */

/* Copies up to `max` entries of the write log, oldest first, into `out` (which may
 * be NULL when max is 0) and returns how many entries the log holds. The log keeps
 * the first SIMGAME_WRITE_LOG_MAX writes; later ones still act on the game. */
#define SIMGAME_WRITE_LOG_MAX 1000000
size_t simgame_writes(struct simgame_write* out, size_t max);
/* The level last written to `pin` (the ticket line for pin 27), 0 when never. */
int simgame_pin_level(int pin);
/* The mode last given to `pin` with pinMode, -1 when never. */
int simgame_pin_mode(int pin);
/* How often wiringPiSetupGpio was called. */
int simgame_setup_calls(void);

/* ---- Named failure modes ---- */

/* wiringPiSetupGpio returns -1 (the board's GPIO could not be opened). */
void simgame_fail_setup(int on);
/* The game misses pulses on `pin` (4 or 17) whose active part is shorter than
 * `ms`, as a real coin or notch input with a debounce filter does. 0 turns the
 * filter off. Missed pulses are counted by simgame_missed_pulses. */
void simgame_set_min_pulse_ms(int pin, int ms);
int simgame_missed_pulses(int pin);

/* ---- The character device (libgpiod.so.2 only) ---- */

/* How a line is held: free, requested as an output, or as an input with both edge
 * events. gpiod_chip_open fails (ENOENT) in the failure mode simgame_fail_setup and
 * counts as a setup call; requesting an output gives the line its first level (a
 * logged write). */
#define SIMGAME_LINE_FREE 0
#define SIMGAME_LINE_OUTPUT 1
#define SIMGAME_LINE_BOTH_EDGES 2
int simgame_line_request(int pin);
/* Requests of the line granted since the process started (a released line that is
 * requested again counts twice: on a board it was an input for that moment). */
int simgame_line_requests(int pin);
/* Copies the consumer name of the line's request (NUL-terminated) and returns its
 * length; "" when the line is free. */
size_t simgame_line_consumer(int pin, char* out, size_t size);
/* The path of the chip opened last, like simgame_line_consumer. */
size_t simgame_chip_path(char* out, size_t size);
/* Chips opened and not yet closed. */
int simgame_chips_open(void);
/* Named failure mode: another program holds the line, so requesting it fails
 * (EBUSY). */
void simgame_hold_line_elsewhere(int pin, int on);

/* ---- Control channel for a game in another process ---- */

/* Serves the line protocol of README.md on a Unix stream socket at `path` from a
 * thread of its own. Called when the library is loaded if the environment variable
 * PELLINDROW_SIMGAME_SOCKET names a path. Returns 0, or -1 (errno set) when the
 * socket cannot be made or a server already runs. */
int simgame_serve(const char* path);
/* Stops the server, closes its connections and removes its socket file. */
void simgame_stop_serving(void);

/* Answers one protocol line (without its newline) into `reply` (NUL-terminated,
 * without newline); returns the reply's length. The socket server uses it for
 * every line it reads. */
size_t simgame_command(const char* line, char* reply, size_t reply_size);

#ifdef __cplusplus
}
#endif

#endif
