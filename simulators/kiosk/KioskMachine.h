#pragma once
// The machine's side of the Elaut protocol: an Elaut kiosk that takes request frames
// and answers them, with named ways of misbehaving. No I/O: SimKiosk puts it on a
// pseudo-terminal; the fault run and the tests can also feed it bytes directly.
// All methods are safe to call from any thread.

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

namespace pellindrow::sim {

enum class KioskBehaviour {
    Normal,                 // answers every request
    Silent,                 // answers nothing
    Garbage,                // answers with noise that names no command
    WrongLetter,            // answers with another command's letter
    TwoRepliesInOneBurst,   // sends its reply and then another command's reply at once
    ClearRefused,           // answers Clear with "0" and keeps the points
    KeepsPointsAfterClear,  // acknowledges Clear with "1" but keeps the points
    Vanished,               // the port is gone (SimKiosk removes the device)
};

const char* behaviourName(KioskBehaviour b);
std::optional<KioskBehaviour> behaviourFromName(const QString& name);

class KioskMachine {
public:
    // Bytes from the reader in; the machine's answer (possibly empty) out.
    QByteArray receive(const QByteArray& bytes);

    void setBehaviour(KioskBehaviour b);
    KioskBehaviour behaviour() const;
    // A player wins `points` on the machine.
    void win(int points);
    // A player wins `points` on the machine if it is enabled (a disabled machine takes
    // no play); false when it won nothing.
    bool play(int points);
    // A player wins `points` just before the next request with command letter
    // `command` arrives: points won in the settle before a transfer's Disable ('D').
    void winJustBefore(char command, int points);
    // The operator resets the machine: its points go to 0.
    void operatorReset();
    // The machine ignores these command letters (e.g. "T": a Transfer gets no reply).
    void setIgnored(const QByteArray& letters);
    // Forces the Status state character (e.g. '1' for busy); 0 follows enable/disable.
    void forceState(char state);

    struct Counters {
        int requests = 0;   // well-formed frames
        int badFrames = 0;  // frames with a wrong shape or checksum
        int enables = 0, statuses = 0, disables = 0, transfers = 0, clears = 0;
        int clearsDone = 0;  // clears that really removed the points
        // Where the points went: won by players, removed by clears, removed by an
        // operator's reset. won = cleared + wiped + points() at every moment.
        long pointsWon = 0, pointsCleared = 0, pointsWiped = 0;
    };
    Counters counters() const;
    int points() const;
    bool enabled() const;
    // Command letters received, in order (the newest 4096).
    QByteArray commandLog() const;
    void reset();

    // A reply text framed for the wire, with its checksum: STX text chk ETX.
    static QByteArray frame(const QByteArray& text);

private:
    QByteArray answer(char seq, char command, char argument);

    mutable std::mutex mutex_;  // guards everything below
    QByteArray pending_;
    KioskBehaviour behaviour_ = KioskBehaviour::Normal;
    int points_ = 0;
    bool enabled_ = false;
    char forcedState_ = 0;
    QByteArray ignored_;
    char transferArg_ = '0';
    int transferCount_ = 0;
    char winBefore_ = 0;
    int winBeforePoints_ = 0;
    Counters counters_;
    QByteArray log_;
};

}  // namespace pellindrow::sim
