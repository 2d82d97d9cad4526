/*
 * Listens on a loopback port, reads each reader's request and either passes it to the back office
 * or spoils it with one fault drawn at random. acceptLoop runs on its own thread: between spells
 * it hands every accepted connection to a detached thread, which runs serve. serve parses the
 * request head, asks draw for the fault, counts it, then answers, drops or calls forward. The
 * random generator, the figures and the ids already sent are shared by these threads under one
 * mutex, which is never held across network calls or sleeps.
 */
#include "FaultProxy.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace pellindrow::test {
namespace {

void sleepMs(int ms)
{
    // The proxy stands for the network: it runs on the wall clock, whatever clock a
    // reader runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The limit holds for each blocking call, not for a whole transfer; when it runs out, recv or send
// returns -1, which callers treat like a closed peer.
void setTimeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A reader that gave up has often closed its end already; without MSG_NOSIGNAL the write
        // would raise SIGPIPE and end the whole process. send may take only part of the bytes,
        // hence the loop.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s)
{
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 would be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// `name` must be given in lower case, since only the head is lowered before the search. The value
// itself is cut from the original head and keeps its case; a header that is absent gives an empty
// string.
std::string header(const std::string& head, const std::string& name)
{
    const std::string low = lower(head);
    const size_t at = low.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    // The 3 covers the CR LF before the name and the colon after it: a match at 30 for a name of
    // 20 characters puts the value's start at 53.
    const size_t start = at + 3 + name.size();
    const size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

std::string answer(int status, const char* reason, bool record)
{
    // Content-Length is taken from the built body, so the text can change freely: for "Service
    // Unavailable" it is 35 + 19 + 19 = 73 bytes.
    const std::string body = "<response><status>0</status><error>" + std::string(reason) + "</error></response>";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           (record ? "Pellindrow-Idempotent: 1\r\n" : "") + "\r\n" + body;
}

}  // namespace

// The port is bound before the constructor returns, so address() is valid at once. The thread
// starts in the body, not the initializer list, because acceptThread_ is declared ahead of the
// mutex and generator it uses.
FaultProxy::FaultProxy(const Options& options) : options_(options), rng_(options.seed)
{
    if (!openListener())
        throw std::runtime_error("fault proxy: no loopback port");
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy()
{
    // The accept thread is joined first, so that serving_ can only fall while the loop below waits
    // for it, up to about 10 s.
    stopping_ = true;
    acceptThread_.join();
    // Connections still being served (a late answer held) end within their hold.
    for (int i = 0; i < 1000 && serving_.load() > 0; ++i)
        sleepMs(10);
}

QString FaultProxy::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

FaultProxy::Figures FaultProxy::figures() const
{
    std::lock_guard lock(mutex_);
    return figures_;
}

bool FaultProxy::openListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    // After a refused spell the same port is bound again while old connections may linger in
    // TIME_WAIT; without this option that bind could fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ is 0 on the first call, so the kernel picks a free port, which is read back below.
    // Later calls ask for that same port, and the address given to readers stays good.
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listener_ = fd;
    return true;
}

void FaultProxy::acceptLoop()
{
    QElapsedTimer clock;
    clock.start();
    auto nextIn = [this](double everySeconds) -> qint64 {
        // Half the maximum means "not in this run" and leaves room for the clock's reading to be
        // added without overflow.
        if (everySeconds <= 0)
            return std::numeric_limits<qint64>::max() / 2;
        std::lock_guard lock(mutex_);
        // Exponential gaps make the spells come at no fixed rhythm: with a mean of 20 s the rate
        // is 0.05 a second and the result averages 20000 ms.
        return static_cast<qint64>(std::exponential_distribution<double>(1.0 / everySeconds)(rng_) * 1000.0);
    };
    auto spellMs = [this](int lo, int hi) {
        std::lock_guard lock(mutex_);
        return std::uniform_int_distribution<int>(lo, std::max(lo, hi))(rng_);
    };
    auto waitOut = [this](int ms) {
        // Sleeping in 10 ms steps lets the destructor cut a spell short.
        for (int waited = 0; waited < ms && !stopping_; waited += 10)
            sleepMs(10);
    };
    // The first spell of each kind comes within the first seconds, so that a short run
    // meets both; the later ones at random.
    auto firstIn = [&](double everySeconds, int fromMs, int toMs) -> qint64 {
        return everySeconds <= 0 ? nextIn(everySeconds) : spellMs(fromMs, toMs);
    };
    qint64 refusedDue = firstIn(options_.refusedEverySeconds, 2000, 5000);
    qint64 blackHoleDue = firstIn(options_.blackHoleEverySeconds, 6000, 10000);

    while (!stopping_) {
        const qint64 now = clock.elapsed();
        if (faults_ && now >= refusedDue) {
            // The port is closed: connects are refused until it is open again.
            const int ms = spellMs(options_.refusedMinMs, options_.refusedMaxMs);
            ::close(listener_);
            listener_ = -1;
            waitOut(ms);
            while (!openListener() && !stopping_)
                sleepMs(5);
            // The next spell is timed from the end of this one. nextIn takes mutex_ itself, so it
            // must run before the lock below; the mutex is not recursive.
            refusedDue = clock.elapsed() + nextIn(options_.refusedEverySeconds);
            std::lock_guard lock(mutex_);
            ++figures_.refusedSpells;
            figures_.msRefused += ms;
            continue;
        }
        if (faults_ && now >= blackHoleDue) {
            // A queue of one, filled by a connection of our own and never accepted:
            // the kernel drops every SYN that comes meanwhile, so connects time out.
            const int ms = spellMs(options_.blackHoleMinMs, options_.blackHoleMaxMs);
            ::listen(listener_, 0);
            // Non-blocking, so that this thread, the only one that accepts, cannot hang in its own
            // connect. Once accepting resumes, the filler is served like any client, but it sends
            // nothing and so never counts as a request.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            [[maybe_unused]] const int rc = ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            waitOut(ms);
            ::listen(listener_, 128);
            ::close(filler);
            blackHoleDue = clock.elapsed() + nextIn(options_.blackHoleEverySeconds);
            std::lock_guard lock(mutex_);
            ++figures_.blackHoleSpells;
            figures_.msBlackHole += ms;
            continue;
        }
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit brings the loop round to check for a stop or a due spell even when no
        // reader connects.
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Raised before the thread exists, so the destructor cannot see zero while a connection is
        // about to be served. The matching decrement is the thread's last use of this object.
        ++serving_;
        std::thread([this, client] {
            serve(client);
            ::close(client);
            --serving_;
        }).detach();
    }
    ::close(listener_);
}

FaultProxy::Fault FaultProxy::draw(bool record, bool delayable, const std::string& recordId)
{
    std::lock_guard lock(mutex_);
    double roll = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // Drawn up front for every request, though only the 500 and dropped faults use it to choose
    // whether the back office applies the request first.
    const bool half = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    // One roll is tested against the chances laid end to end. With the defaults, 0.035 misses the
    // 503 share of 0.02, leaves 0.015, and falls in the 500 share.
    auto take = [&roll](double chance) {
        if (roll < chance)
            return true;
        roll -= chance;
        return false;
    };
    if (take(options_.answer503))
        return Fault::Answer503;
    if (take(options_.answer500))
        return half ? Fault::Answer500Applied : Fault::Answer500;
    // A back office that applies ids once never refuses a record it has applied.
    if (take(options_.answer400) && (!record || !forwardedIds_.count(recordId)))
        return Fault::Answer400;
    if (take(options_.late) && delayable)
        return Fault::Late;
    if (take(options_.dropped))
        return half ? Fault::DroppedApplied : Fault::Dropped;
    return Fault::None;
}

std::string FaultProxy::forward(const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    setTimeouts(fd, 20);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options_.upstreamPort));
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(fd, request)) {
        char buf[4096];
        ssize_t n = 0;
        // One request a connection: the back office closes once it has answered.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Counts attempts: a refused connect or failed send is included. The lock is taken here, so
    // callers must not hold mutex_.
    ++figures_.forwarded;
    return out;
}

void FaultProxy::serve(int client)
{
    setTimeouts(client, 5);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;  // a connection of our own (the queue filler), or a reader gone
        request.append(buf, static_cast<size_t>(n));
    }
    // The 2 keeps the last header line's CR LF, which header() needs to find where that value
    // ends.
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
    const size_t targetStart = head.find(' ') + 1;
    const std::string target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
    const std::string path = target.substr(0, target.find('?'));
    // For "GET /a/b.php?x=1 HTTP/1.1" the target is "/a/b.php?x=1", the path "/a/b.php" and the
    // script "b.php".
    const std::string script = path.substr(path.rfind('/') + 1);
    // Lowered so that a repeat whose id differs only in case matches its entry in forwardedIds_.
    const std::string recordId = lower(header(head, "pellindrow-record-id"));
    const bool record = !recordId.empty();
    // Only answers the reader waits a few seconds for are held past its time-out:
    // records (their time-out is shortened for the run) and a swipe's card look-up.
    const bool delayable = record || script == "qel_getbalanceanddisableeticket.php";
    const Fault fault = faults_ ? draw(record, delayable, recordId) : Fault::None;
    {
        std::lock_guard lock(mutex_);
        ++figures_.requests;
        figures_.records += record ? 1 : 0;
        // The id is noted before forward() runs, so a repeat drawn while this request is still
        // under way already counts as seen and is not answered 400.
        if (record && fault != Fault::Answer503 && fault != Fault::Answer500 && fault != Fault::Answer400 &&
            fault != Fault::Dropped)
            forwardedIds_.insert(recordId);
        switch (fault) {
        case Fault::Answer503: ++figures_.answered503; break;
        case Fault::Answer500: ++figures_.answered500; break;
        case Fault::Answer500Applied: ++figures_.answered500; ++figures_.answered500Applied; break;
        case Fault::Answer400: ++figures_.answered400; break;
        case Fault::Late: ++figures_.late; break;
        case Fault::Dropped: ++figures_.dropped; break;
        case Fault::DroppedApplied: ++figures_.dropped; ++figures_.droppedApplied; break;
        case Fault::None: break;
        }
    }
    // Acted on after the lock is released, since forwarding and holding can take seconds and would
    // stall the other connections.
    switch (fault) {
    case Fault::Answer503:
        sendAll(client, answer(503, "Service Unavailable", record));
        return;
    case Fault::Answer500:
        sendAll(client, answer(500, "Internal Server Error", record));
        return;
    case Fault::Answer500Applied:
        forward(request);
        sendAll(client, answer(500, "Internal Server Error", record));
        return;
    case Fault::Answer400:
        sendAll(client, answer(400, "Bad Request", record));
        return;
    case Fault::Dropped:
        return;
    case Fault::DroppedApplied:
        // The answer is thrown away: the reader sees only a close, and cannot tell this from a
        // request that never arrived.
        forward(request);
        return;
    case Fault::Late: {
        const std::string reply = forward(request);
        // With the default of 2 s a record's answer is held 2600 ms; the card look-up's 3600 ms
        // likewise passes its 3 s time-out by 600 ms.
        const int holdMs = record ? options_.recordTimeoutSeconds * 1000 + 600 : 3600;
        sleepMs(holdMs);
        sendAll(client, reply);  // the reader has given up by now
        return;
    }
    case Fault::None:
        break;
    }
    const std::string reply = forward(request);
    // With no reply from the back office nothing is sent, and the reader meets a closed
    // connection.
    if (!reply.empty())
        sendAll(client, reply);
}

}  // namespace pellindrow::test
