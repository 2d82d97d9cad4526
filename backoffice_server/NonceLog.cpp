#include "backoffice_server/NonceLog.h"

#include "backoffice_server/Database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellindrow::bo {

namespace {

// Lines of the log, one a line:
//   L BOOT STARTED REFUSED_BEFORE   a life of the store began (or goes on in a new file)
//   N STAMP KEY                     a nonce taken
//   E                               the life ended cleanly: everything above is on disk
// A line cut short by a power cut has no newline and is not read.

// Nonces older than this at start are of no use to any proof window.
constexpr std::int64_t kReadBackSeconds = 3600;

[[noreturn]] void fail(const std::filesystem::path& file, const char* what)
{
    throw StorageError(file.string() + ": cannot " + what + " (" + std::strerror(errno) + ")");
}

void writeAll(int fd, const std::string& text, const std::filesystem::path& file)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(file, "be written");
        }
        done += static_cast<std::size_t>(n);
    }
}

void syncDirectoryOf(const std::filesystem::path& file)
{
    const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(dir, "be opened");
    const int synced = ::fsync(fd);
    ::close(fd);
    if (synced != 0)
        fail(dir, "be synced");
}

bool digitsOnly(const std::string& text)
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// What the files of an earlier life say.
struct ReadBack {
    std::vector<std::pair<std::string, std::int64_t>> nonces;
    bool lifeOpen = false;  // a life began and did not end
    std::string lifeBoot;
    std::int64_t refusedBefore = 0;
};

void readFile(const std::filesystem::path& file, ReadBack& into)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::size_t at = 0;
    for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        const std::string line = text.substr(at, end - at);
        if (line.find('\0') != std::string::npos)
            continue;  // what a power cut may leave in place of lost lines
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "N") {
            std::string stamp, key;
            words >> stamp;
            std::getline(words >> std::ws, key);
            if (digitsOnly(stamp) && !key.empty())
                into.nonces.emplace_back(key, static_cast<std::int64_t>(std::stoll(stamp)));
        } else if (tag == "L") {
            std::string boot, started, refused;
            words >> boot >> started >> refused;
            if (!digitsOnly(started) || !digitsOnly(refused))
                continue;
            into.lifeOpen = true;
            into.lifeBoot = boot;
            into.refusedBefore = std::max<std::int64_t>(into.refusedBefore, std::stoll(refused));
        } else if (tag == "E") {
            into.lifeOpen = false;
        }
    }
}

}  // namespace

std::filesystem::path NonceLog::currentFile(const std::filesystem::path& database)
{
    return database.string() + "-nonces";
}

std::filesystem::path NonceLog::previousFile(const std::filesystem::path& database)
{
    return database.string() + "-nonces.old";
}

std::string NonceLog::systemBootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

std::unique_ptr<NonceLog> NonceLog::open(const std::filesystem::path& database, std::int64_t now,
                                         const std::string& bootId,
                                         const std::vector<std::pair<std::string, std::int64_t>>& alsoTaken)
{
    const std::filesystem::path lockFile = database.string() + "-nonces.lock";
    const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        fail(lockFile, "be opened");
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        if (errno == EWOULDBLOCK)
            return nullptr;
        fail(lockFile, "be locked");
    }
    std::unique_ptr<NonceLog> log(new NonceLog(database, lockFd));

    ReadBack back;
    readFile(previousFile(database), back);
    readFile(currentFile(database), back);
    // Same boot: the process ended without closing the log, but everything it wrote
    // reached the file. Another boot (or one that cannot be told): lines may be lost.
    const bool linesMayBeLost = back.lifeOpen && (bootId.empty() || bootId != back.lifeBoot);
    // An edge set after an earlier power cut stays: a nonce lost then is still lost, and
    // its stamp stays below that edge. (Once the edge is older than the window it refuses
    // nothing the window would take.)
    log->refusedBefore_ = back.refusedBefore;
    if (linesMayBeLost)
        log->refusedBefore_ = std::max(log->refusedBefore_, now + kAheadSeconds + 1);
    auto hold = [&](const std::vector<std::pair<std::string, std::int64_t>>& nonces) {
        for (const auto& [key, stamp] : nonces)
            if (stamp >= now - kReadBackSeconds)
                log->byStamp_[stamp].insert(key);
    };
    hold(back.nonces);
    log->bootId_ = bootId;
    log->startFile(now, bootId, true);
    // Only the log's own nonces are written back; the others stay where they are kept.
    hold(alsoTaken);
    return log;
}

// Begins a new current file with the life's line (synced before anything is taken in
// it). `compact`: at start, it also holds every nonce read back, and replaces both files;
// otherwise the current file becomes the previous one.
void NonceLog::startFile(std::int64_t now, const std::string& bootId, bool compact)
{
    const auto current = currentFile(database_);
    const auto previous = previousFile(database_);
    const std::filesystem::path fresh = database_.string() + "-nonces.new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(fresh, "be created");
    try {
        std::string text = "L " + (bootId.empty() ? std::string("-") : bootId) + " " + std::to_string(now) + " " +
                           std::to_string(refusedBefore_) + "\n";
        if (compact)
            for (const auto& [stamp, keys] : byStamp_)
                for (const auto& key : keys)
                    text += "N " + std::to_string(stamp) + " " + key + "\n";
        writeAll(fd, text, fresh);
        if (::fdatasync(fd) != 0)
            fail(fresh, "be synced");
        if (compact) {
            std::filesystem::rename(fresh, current);
            std::filesystem::remove(previous);
        } else {
            std::filesystem::rename(current, previous);
            std::filesystem::rename(fresh, current);
        }
        syncDirectoryOf(current);
    } catch (const std::filesystem::filesystem_error& e) {
        ::close(fd);
        throw StorageError(std::string("the proof nonce log cannot be replaced: ") + e.what());
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    openedAt_ = now;
}

NonceLog::~NonceLog()
{
    if (fd_ >= 0) {
        // A failure here leaves the life open: the next start then treats it as cut.
        try {
            writeAll(fd_, "E\n", currentFile(database_));
            ::fdatasync(fd_);
        } catch (...) {
        }
        ::close(fd_);
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void NonceLog::append(const std::string& line) { writeAll(fd_, line, currentFile(database_)); }

NonceLog::Verdict NonceLog::take(const std::string& key, std::int64_t stamp, std::int64_t forgetBefore,
                                 std::int64_t now, bool write)
{
    if (write && key.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        throw std::invalid_argument("a proof key with a line break cannot be written to the log");
    std::lock_guard lock(mutex_);
    forgetBefore_ = std::max(forgetBefore_, forgetBefore);
    while (!byStamp_.empty() && byStamp_.begin()->first < forgetBefore_)
        byStamp_.erase(byStamp_.begin());
    if (stamp < forgetBefore_)
        return Verdict::Expired;
    if (stamp < refusedBefore_)
        return Verdict::BeforeRestart;
    auto& keys = byStamp_[stamp];
    if (!keys.insert(key).second)
        return Verdict::Again;
    if (!write)
        return Verdict::First;
    try {
        // Every nonce of the previous file is stamped at most kAheadSeconds after this
        // file was begun, so once that is before the forgetting edge, none can pass.
        if (openedAt_ + kAheadSeconds < forgetBefore_)
            startFile(now, bootId_, false);
        append("N " + std::to_string(stamp) + " " + key + "\n");
    } catch (...) {
        // Not written: not taken either, so the caller's refusal (503) leaves no trace.
        keys.erase(key);
        throw;
    }
    return Verdict::First;
}

}  // namespace pellindrow::bo
