#pragma once
// One accepted connection as the HTTP library reads and writes it, in plain text or in
// TLS. The server owns the connection from accept to close, so the library only ever sees
// a stream: it parses the request and writes the reply through it.
//
// Reads give up at a deadline for the whole request (plus the time-out of one read),
// writes after the time-out of one write; a peer that stops reading or sending can hold a
// worker no longer than that.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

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

class Connection : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    // Takes `socket` over; the destructor shuts it down and closes it. `tls` null: plain.
    Connection(int socket, const TlsContext* tls, Clock::time_point readDeadline, std::chrono::milliseconds ioTimeout);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Plain: true. TLS: runs the handshake; false when it failed or timed out.
    bool open();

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
    char buffer_[4096];
    size_t buffered_ = 0;
    size_t offset_ = 0;
};

}  // namespace pellindrow::bo
