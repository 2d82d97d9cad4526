#pragma once
// One accepted connection as the HTTP library reads and writes it, in plain text or in
// TLS. The server owns the connection from accept to close, so the library only ever sees
// a stream: it parses the request and writes the reply through it. A TLS connection
// reaches a worker with its handshake done (see TlsArrival).
//
// Reads give up at a deadline for the whole request (plus the time-out of one read),
// writes after the time-out of one write; a peer that stops reading or sending can hold a
// worker no longer than that.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace pellindrow::bo {

// A certificate chain and key for serving HTTPS, loaded once.
class TlsContext {
public:
    // Throws std::runtime_error naming the file that could not be used, or when the key
    // does not belong to the certificate.
    TlsContext(const std::string& certificateFile, const std::string& keyFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// A TLS session on an accepted socket, moved forward without ever waiting: the handshake
// and then the request's first bytes, as far as what has arrived allows. The gate waits
// for the socket in between, so a peer that goes silent holds no worker.
class TlsArrival {
public:
    // Takes `socket` over; it is closed (and the session freed) unless handed on.
    TlsArrival(int socket, const TlsContext& tls);
    ~TlsArrival();
    TlsArrival(TlsArrival&& other) noexcept;
    TlsArrival& operator=(TlsArrival&& other) noexcept;
    TlsArrival(const TlsArrival&) = delete;
    TlsArrival& operator=(const TlsArrival&) = delete;

    enum class Progress {
        WantRead,   // all that has arrived is taken in; wait until the socket is readable
        WantWrite,  // wait until the socket is writable
        Failed,     // the handshake failed, or the peer closed or sent more than `limit`
    };
    // Runs the handshake as far as it goes, then reads what request bytes are there.
    Progress advance(std::size_t limit);
    // The decrypted request bytes read so far.
    const std::string& received() const { return received_; }

    int socket() const { return socket_; }
    // Hands the socket and its session (handshake done) over; this object is empty after.
    std::pair<int, SSL*> release();

private:
    int socket_ = -1;
    SSL* ssl_ = nullptr;
    std::string received_;
};

class Connection : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    // Takes `socket` over, and `ssl` (a TLS session whose handshake is done; null: plain
    // HTTP); the destructor shuts them down and closes the socket. `received`: request
    // bytes already read from the connection, which reads give first.
    Connection(int socket, SSL* ssl, std::string received, Clock::time_point readDeadline,
               std::chrono::milliseconds ioTimeout);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return socket_; }

private:
    // Waits until the socket is ready for `events` (POLLIN/POLLOUT), at most `limit`.
    bool waitFor(short events, Clock::time_point limit) const;
    Clock::time_point readLimit() const;
    ssize_t readSome(char* ptr, size_t size);

    int socket_;
    SSL* ssl_ = nullptr;
    Clock::time_point readDeadline_;
    std::chrono::milliseconds ioTimeout_;
    // The library reads a request head one byte at a time; it is served from here.
    std::string buffer_;
    size_t offset_ = 0;
};

}  // namespace pellindrow::bo
