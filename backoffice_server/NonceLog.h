#pragma once
// The proof nonces of look-ups on an SQLite store, kept beside the database file instead
// of in its synced commit: a look-up changes nothing, so it need not wait for the disk,
// and one thread commits every write to the file. A look-up's nonce is appended to a log
// (`FILE-nonces`, written, not synced) before the look-up is answered, and held in memory
// for the checks.
//
// What each kind of stop leaves, and why a replay is still refused after it:
//
//   clean stop (the store closed)  the log is synced and says so: the next start reads
//                                  every nonce back
//   the process killed             what was written is in the kernel's cache and reaches
//                                  the file; the next start, in the same boot, reads every
//                                  nonce back
//   power cut or system crash      the log's last lines may be gone. The next start, in
//                                  another boot, finds a life that did not end: it reads
//                                  what is left and refuses every look-up stamped before
//                                  its own start plus kAheadSeconds. A lost nonce was taken
//                                  before the cut, with a stamp at most kAheadSeconds ahead
//                                  of the clock then, so its replay is refused.
//
// The log only takes stamps at most kAheadSeconds ahead of the server's clock; a look-up
// stamped further ahead (a reader whose clock runs fast) takes its nonce in the synced
// commit, as records do, and the log reads those back too at start (`alsoTaken`). This
// rests on the server's clock not going back across a restart.
//
// The log is two files at most: when the current one is old enough that every nonce in
// the one before can no longer pass, that one is dropped and the current one takes its
// place. At start both are read, and what is still of use is written to a new one.
//
// One process at a time: a second one that finds the log locked gets no log (`open`
// returns null) and takes its look-ups' nonces in the synced commit. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pellindrow::bo {

class NonceLog {
public:
    // How far ahead of the server's clock a look-up's stamp may be to be taken here.
    static constexpr std::int64_t kAheadSeconds = 2;

    // Opens (or creates) the log of the database file `database`. `now`: the server's
    // clock; `bootId`: this boot of the system (another boot after a life that did not
    // end means a power cut may have taken lines); `alsoTaken`: nonces kept elsewhere
    // (key, stamp). Null when another process holds the log. Throws StorageError when the
    // log cannot be written.
    static std::unique_ptr<NonceLog> open(const std::filesystem::path& database, std::int64_t now,
                                          const std::string& bootId,
                                          const std::vector<std::pair<std::string, std::int64_t>>& alsoTaken);
    ~NonceLog();  // syncs the log and marks the life ended
    NonceLog(const NonceLog&) = delete;
    NonceLog& operator=(const NonceLog&) = delete;

    enum class Verdict {
        First,          // taken now (appended to the log when `write`)
        Again,          // taken before
        Expired,        // stamped before the forgetting edge: it can no longer pass
        BeforeRestart,  // stamped before the refusal edge after a power cut
    };
    // Takes `key` with its `stamp` (a proof covers its stamp, so a replay brings the same
    // one; the server's replay guard refuses a nonce again under any stamp). Nonces
    // stamped before `forgetBefore` can no longer
    // pass and are forgotten. `write`: append it to the log (false: the caller keeps it
    // in the synced commit). Throws StorageError when the log cannot be written.
    Verdict take(const std::string& key, std::int64_t stamp, std::int64_t forgetBefore, std::int64_t now, bool write);

    // Look-ups stamped before this are refused (0: none; only after a power cut).
    std::int64_t refusedBefore() const { return refusedBefore_; }

    // This boot of the system, from the kernel; empty when it cannot be read.
    static std::string systemBootId();
    static std::filesystem::path currentFile(const std::filesystem::path& database);
    static std::filesystem::path previousFile(const std::filesystem::path& database);

private:
    NonceLog(std::filesystem::path database, int lockFd) : database_(std::move(database)), lockFd_(lockFd) {}
    void startFile(std::int64_t now, const std::string& bootId, bool compact);
    void append(const std::string& line);

    std::filesystem::path database_;
    int lockFd_ = -1;
    int fd_ = -1;
    std::mutex mutex_;  // guards everything below
    std::string bootId_;
    std::int64_t openedAt_ = 0;       // when the current file was begun
    std::int64_t refusedBefore_ = 0;  // set at open only
    std::int64_t forgetBefore_ = 0;   // the latest any caller gave; never moves back
    // The nonces taken, by their stamp. A replay carries the stamp it was signed with, so
    // it is found in its stamp's set, and a second of stamps is forgotten at once.
    std::map<std::int64_t, std::unordered_set<std::string>> byStamp_;
};

}  // namespace pellindrow::bo
