/*
 * Carries accepted sockets from a TLS handshake to plain stream reads and writes, using
 * non-blocking sockets throughout. A TLS client starts in a TlsArrival, whose advance is called
 * again each time the socket becomes ready. Its socket, session and received bytes can then make
 * up a Connection, where waitFor does the waiting and sets the time limits. OpenSSL's error queue
 * belongs to the thread and is shared by its sessions, so it is emptied after each failed call.
 * Whoever holds the socket closes it, and handing it over leaves -1 behind.
 */
#include "backoffice_server/Connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace pellindrow::bo {

namespace {

// Takes the oldest queued error, usually the root cause, and drops the rest so that they are not
// blamed on a later call.
std::string tlsError()
{
    char text[256] = "unknown TLS error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// For a family other than IPv4 or IPv6, `ip` becomes empty and `port` keeps the caller's value.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

}  // namespace

TlsContext::TlsContext(const std::string& certificateFile, const std::string& keyFile)
{
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that has gone away
    // must end one connection, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_)
        throw std::runtime_error("cannot set up TLS: " + tlsError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // SSL_write may return after part of the data, as send does, and a retry may pass the same
    // bytes from a different address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx_, certificateFile.c_str()) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed by hand
        // before each throw.
        const std::string why = tlsError();
        SSL_CTX_free(ctx_);
        throw std::runtime_error("certificate " + certificateFile + " cannot be used: " + why);
    }
    // The key comes after the certificate so that it can be checked against it.
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
        const std::string why = tlsError();
        SSL_CTX_free(ctx_);
        throw std::runtime_error("key " + keyFile + " cannot be used with certificate " + certificateFile + ": " + why);
    }
}

// Sessions made from this context hold their own reference, so those still open keep it alive.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// ---- TLS on its way in ------------------------------------------------------------------

TlsArrival::TlsArrival(int socket, const TlsContext& tls) : socket_(socket)
{
    const int flags = ::fcntl(socket_, F_GETFL, 0);
    ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    // The constructor reports no failure: without a session, the first advance returns Failed.
    ssl_ = SSL_new(tls.get());
    if (ssl_ && SSL_set_fd(ssl_, socket_) == 1)
        SSL_set_accept_state(ssl_);
}

TlsArrival::~TlsArrival()
{
    // Freeing the session does not close the socket, because SSL_set_fd leaves the descriptor with
    // its owner.
    if (ssl_) {
        ERR_clear_error();
        SSL_free(ssl_);
    }
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
    }
}

TlsArrival::TlsArrival(TlsArrival&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), ssl_(std::exchange(other.ssl_, nullptr)),
      received_(std::move(other.received_))
{
}

TlsArrival& TlsArrival::operator=(TlsArrival&& other) noexcept
{
    if (this != &other) {
        // Takes over the old socket and session, which are closed when the block ends.
        TlsArrival gone(std::move(*this));
        socket_ = std::exchange(other.socket_, -1);
        ssl_ = std::exchange(other.ssl_, nullptr);
        received_ = std::move(other.received_);
    }
    return *this;
}

TlsArrival::Progress TlsArrival::advance(std::size_t limit)
{
    if (!ssl_)
        return Progress::Failed;
    for (;;) {
        int result;
        char piece[4096];
        // Asked anew on each pass, so the loop goes on to the request in the same call that
        // completes the handshake.
        const bool handshaking = !SSL_is_init_finished(ssl_);
        if (handshaking)
            result = SSL_do_handshake(ssl_);
        else
            result = SSL_read(ssl_, piece, sizeof piece);
        if (result > 0) {
            if (!handshaking) {
                received_.append(piece, static_cast<std::size_t>(result));
                // With a limit of 8192, two full pieces of 4096 are accepted and one more byte
                // fails.
                if (received_.size() > limit)
                    return Progress::Failed;
            }
            continue;
        }
        // SSL_get_error also looks at the error queue, so it must run before the queue is cleared.
        const int error = SSL_get_error(ssl_, result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
            return Progress::WantRead;
        if (error == SSL_ERROR_WANT_WRITE)
            return Progress::WantWrite;
        return Progress::Failed;
    }
}

std::pair<int, SSL*> TlsArrival::release()
{
    // received_ stays behind: those bytes have already left the session, so the next reader must
    // be given them too.
    return {std::exchange(socket_, -1), std::exchange(ssl_, nullptr)};
}

// ---- a connection on a worker -------------------------------------------------------------

Connection::Connection(int socket, SSL* ssl, std::string received, Clock::time_point readDeadline,
                       std::chrono::milliseconds ioTimeout)
    : socket_(socket), ssl_(ssl), readDeadline_(readDeadline), ioTimeout_(ioTimeout), buffer_(std::move(received))
{
    const int flags = ::fcntl(socket_, F_GETFL, 0);
    ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
}

Connection::~Connection()
{
    if (ssl_) {
        // One try at the close-notify alert, not waiting for the peer's. It fails after a
        // failed handshake; that error must not stay queued for this worker's next client.
        if (SSL_is_init_finished(ssl_))
            SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
    }
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
}

Connection::Clock::time_point Connection::readLimit() const
{
    // With 3 s left to the deadline and a time-out of 5 s, a read waits at most 3 s.
    return std::min(readDeadline_, Clock::now() + ioTimeout_);
}

bool Connection::waitFor(short events, Clock::time_point limit) const
{
    for (;;) {
        // Worked out again after each interrupting signal, so signals cannot stretch the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left < 0)
            return false;
        pollfd fd{socket_, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        // A hang-up or socket error counts as ready, so the following read or write meets it and
        // reports it.
        if (ready > 0)
            return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool Connection::is_readable() const
{
    // Bytes already decrypted inside OpenSSL do not show up in poll, so both buffers are asked
    // before the socket.
    return offset_ < buffer_.size() || (ssl_ && SSL_pending(ssl_) > 0) || waitFor(POLLIN, readLimit());
}

bool Connection::is_writable() const { return waitFor(POLLOUT, Clock::now() + ioTimeout_); }

// Returns 0 when the peer has closed its side, and -1 on an error or when time runs out.
ssize_t Connection::readSome(char* ptr, size_t size)
{
    for (;;) {
        if (ssl_) {
            // OpenSSL takes the length as an int, so one call asks for at most 1 GiB.
            const int got = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (got > 0)
                return got;
            const int error = SSL_get_error(ssl_, got);
            ERR_clear_error();
            if (error == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, readLimit()))
                continue;
            // TLS may have to send protocol data before it can go on reading, so a read can wait
            // for writability, and a write for readability.
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, Clock::now() + ioTimeout_))
                continue;
            return -1;
        }
        const ssize_t got = ::recv(socket_, ptr, size, 0);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, readLimit()))
            continue;
        return -1;
    }
}

// May return less than asked. Bytes given to the constructor come out first, since offset_ starts
// at 0.
ssize_t Connection::read(char* ptr, size_t size)
{
    constexpr size_t kPiece = 4096;
    if (offset_ == buffer_.size()) {
        // A large read with nothing buffered goes straight into the caller's memory, saving a
        // copy.
        if (size >= kPiece)
            return readSome(ptr, size);
        buffer_.resize(kPiece);
        const ssize_t got = readSome(buffer_.data(), kPiece);
        // Cut to what arrived: if 300 bytes come for a one-byte read, the next 299 such reads need
        // no system call. On failure the buffer is left empty, so the next read tries the socket
        // again.
        buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
        offset_ = 0;
        if (got <= 0)
            return got;
    }
    const size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
}

// May send only part of the data; the caller must pass the rest again.
ssize_t Connection::write(const char* ptr, size_t size)
{
    // Fixed once, so repeated waits within one call share a single time-out.
    const auto limit = Clock::now() + ioTimeout_;
    for (;;) {
        if (ssl_) {
            const int sent = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (sent > 0)
                return sent;
            const int error = SSL_get_error(ssl_, sent);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, limit))
                continue;
            if (error == SSL_ERROR_WANT_READ && waitFor(POLLIN, limit))
                continue;
            return -1;
        }
        const ssize_t sent = ::send(socket_, ptr, size, MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, limit))
            continue;
        return -1;
    }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // If the lookup fails, `ip` and `port` keep the caller's values.
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, ip, port);
}

}  // namespace pellindrow::bo
