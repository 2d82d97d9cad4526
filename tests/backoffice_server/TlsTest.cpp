// HTTPS: the back office serves it when given a certificate and key, and the reader
// speaks it to an https:// address, trusting only the configured CA file. Certificates
// are made for each test run with the openssl command.

#include "BackOfficeFixture.h"

#include "backoffice/HttpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pellindrow::bo::test {
namespace {

namespace fs = std::filesystem;

// Both members are file paths, not PEM text: the same cert path goes to the server as its
// certificate and to the reader as its trusted CA file.
struct Certificate {
    std::string cert;
    std::string key;
};

// A self-signed certificate for 127.0.0.1, which is also its own CA.
Certificate makeCertificate(const fs::path& dir, const std::string& name)
{
    Certificate made{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
    // The reader connects by address, so the name check needs the IP in subjectAltName. -nodes
    // leaves the key without a pass phrase, so nothing has to be typed to create or load it.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                made.key + "' -out '" + made.cert + "' 2>/dev/null";
    // A missing openssl command also ends here, because the shell then returns a non-zero status.
    // Its error text is discarded, so this exception is the only sign of it.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a test certificate");
    return made;
}

// Certificate and key are set together, since one without the other is refused (see
// unusableCertificateOrKey_refusedAtConstruction).
HttpServer::Options httpsOptions(const Certificate& certificate)
{
    HttpServer::Options options;
    options.tlsCertificate = certificate.cert;
    options.tlsKey = certificate.key;
    return options;
}

class Https : public ::testing::Test {
protected:
    // Each member needs the one before it: the folder must exist before the certificate is
    // written, and the files before the server loads them.
    Https() : certificate(makeCertificate(certs.path(), "office")), office({}, httpsOptions(certificate))
    {
        setRequestProofKey(RequestProofKey{"DEV-11", office.secretOf("DEV-11")});
    }
    ~Https() override
    {
        // The proof key and the CA file are set through free functions, not held in the fixture,
        // so they would otherwise carry over into the next test in this process.
        setRequestProofKey(std::nullopt);
        setTrustedCaFile({});
    }
    // The scheme is a parameter so that a test can speak plain HTTP to the port that serves HTTPS.
    QString url(const std::string& scheme, const std::string& target)
    {
        return QString::fromStdString(scheme + "://127.0.0.1:" + std::to_string(office.port()) + target);
    }
    // Returns the balance as the reader reads it, or "(failed)" for any transport error, which no
    // balance can equal. `full` is filled in either case, so a caller can look at the error code
    // of a refused request.
    std::string balanceOver(const std::string& scheme, pellindrow::HttpReply* full = nullptr)
    {
        const pellindrow::HttpReply reply = httpGet(url(scheme, "/QEL/qel_getbalance.php?bcode=1001"), 10);
        if (full)
            *full = reply;
        return reply.errorCode == 0 ? GetXMLValue("<balance>", reply.body).toStdString() : "(failed)";
    }

    // Keep this order: members are built from top to bottom, and the constructor uses certs for
    // certificate and certificate for office.
    TempDir certs;
    Certificate certificate;
    BackOffice office;
};

TEST_F(Https, readerWithTheOfficesCa_readsAndRecordsOverHttps)
{
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    EXPECT_EQ(balanceOver("https"), "5.00");
    const pellindrow::HttpReply play = httpGet(url("https", "/QEL/qel_addtrans.php?bcode=1001&device_id=11&points=1.25&quantity=1"), 10);
    ASSERT_EQ(play.errorCode, 0);
    EXPECT_EQ(GetXMLValue("<status>", play.body), "1");
    // The balance is counted in hundredths: 5.00 is 500, and a play of 1.25 takes 125, leaving
    // 375.
    EXPECT_EQ(office.balanceOf("1001"), 375);
}

TEST_F(Https, certificateNotFromTheTrustedCa_refusedByTheReader)
{
    const Certificate stranger = makeCertificate(certs.path(), "stranger");
    for (const std::string& trusted : {stranger.cert, std::string()}) {  // another CA; the system's CAs
        setTrustedCaFile(QString::fromStdString(trusted));
        pellindrow::HttpReply reply;
        EXPECT_EQ(balanceOver("https", &reply), "(failed)") << trusted;
        EXPECT_NE(reply.errorCode, 0) << trusted;
    }
    EXPECT_EQ(office.balanceOf("1001"), 500);
}

TEST_F(Https, plainHttpToTheHttpsPort_getsNothingAndTheServerGoesOn)
{
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    EXPECT_EQ(balanceOver("http"), "(failed)");
    // The second request shows that the failed one did not stop the server.
    EXPECT_EQ(balanceOver("https"), "5.00");
}

TEST_F(Https, idleAndHalfHandshakeConnections_doNotHoldUpAReader)
{
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    std::vector<int> sockets;
    for (int i = 0; i < 40; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(office.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Half of them start a handshake record and never finish it.
        if (i % 2) {
            const unsigned char start[] = {22, 3, 1, 0x02, 0x00, 1};
            // MSG_NOSIGNAL turns a send on a connection the server has closed into an error
            // return; without it SIGPIPE would end the whole test run.
            ASSERT_EQ(::send(s, start, sizeof start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start));
        }
        sockets.push_back(s);
    }
    // The sockets are closed only after these look-ups, so all 40 connections (20 idle, 20 with a
    // partial record) were opened before the first one.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(balanceOver("https"), "5.00");
    for (int s : sockets)
        ::close(s);
}

// The first handshake message (the ClientHello) of a TLS client, made in memory.
std::string clientHello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes over both BIOs, so SSL_free releases them and they must not be freed
    // separately.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    std::string hello;
    // With nothing to read from the empty input BIO, the handshake stops with -1 once its first
    // message is in `out`. That is the expected result here, not a failure.
    if (SSL_connect(ssl) == -1) {
        char* bytes = nullptr;
        const long size = BIO_get_mem_data(out, &bytes);
        // The pointer leads into the BIO's own buffer, so the bytes are copied before SSL_free. If
        // nothing was written, the result stays empty and allSent() is false.
        if (size > 0)
            hello.assign(bytes, static_cast<std::size_t>(size));
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Keeps `count` connections open that each send a ClientHello and then nothing more; one
// the server closes is opened again at once, so there are always that many.
class SilentHandshakes {
public:
    SilentHandshakes(int port, int count) : port_(port), hello_(clientHello())
    {
        // The first connections are all opened before the thread starts, since from then on run()
        // replaces entries of fds_.
        for (int i = 0; i < count; ++i)
            fds_.push_back(open());
        thread_ = std::thread([this] { run(); });
    }
    ~SilentHandshakes()
    {
        // The thread is joined before the sockets are closed because run() still polls and
        // replaces them. Its 50 ms poll time-out lets it notice the flag even when no socket has
        // news.
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    bool allSent() const { return !hello_.empty() && std::count(fds_.begin(), fds_.end(), -1) == 0; }
    int reopened() const { return reopened_; }

private:
    // Returns a connected socket only if the whole hello was sent; a failed or short send closes
    // it and gives -1.
    int open() const
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(s, hello_.data(), hello_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello_.size()))
            return s;
        if (s >= 0)
            ::close(s);
        return -1;
    }
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> polls;
            for (int fd : fds_)
                polls.push_back({fd, POLLIN, 0});
            ::poll(polls.data(), polls.size(), 50);
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (!polls[i].revents)
                    continue;
                // The server's half of the handshake is read and left unanswered.
                char ignored[4096];
                // MSG_DONTWAIT keeps one socket from stalling the round for the others. Data, or
                // nothing to read yet, leaves the connection open; 0 (closed by the server) or
                // another error, such as a reset, leads to a new one.
                const auto n = ::recv(fds_[i], ignored, sizeof ignored, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue;
                ::close(fds_[i]);
                fds_[i] = open();
                ++reopened_;
            }
        }
    }

    int port_;
    std::string hello_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

TEST_F(Https, handshakesThatGoSilentAfterTheClientHello_holdNoWorker)
{
    // More of them than the server has workers, kept up until each has been cut off by
    // the gate and opened again: once each held a worker until then.
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    // As a local, it stops its thread and closes its sockets before the fixture's server is
    // destroyed, also when an ASSERT leaves the test early.
    SilentHandshakes silent(office.port(), 40);
    ASSERT_TRUE(silent.allSent());
    // The reader's shortest time-out: every look-up must be answered within it.
    for (int i = 0; i < 10 || silent.reopened() < 40; ++i) {
        const pellindrow::HttpReply reply = httpGet(url("https", "/QEL/qel_getbalance.php?bcode=1001"), 3);
        ASSERT_EQ(GetXMLValue("<balance>", reply.body).toStdString(), "5.00") << "look-up " << i << " error " << reply.errorCode;
        // Bounds the loop, which otherwise runs until 40 connections have been reopened.
        ASSERT_LT(i, 100000) << "the gate never cut the silent handshakes off";
    }
}

TEST(HttpsOptions, unusableCertificateOrKey_refusedAtConstruction)
{
    TempDir dir;
    const Certificate one = makeCertificate(dir.path(), "one");
    const Certificate two = makeCertificate(dir.path(), "two");
    // Declared after dir, so the store is destroyed before the folder that holds its database.
    Store store((dir.path() / "db").string());
    // In order: a key belonging to another certificate, no key, no certificate, a certificate file
    // that does not exist, and a key file in the certificate's place.
    const std::vector<std::pair<std::string, std::string>> bad{
        {one.cert, two.key}, {one.cert, ""}, {"", one.key}, {(dir.path() / "missing.pem").string(), one.key},
        {one.key, one.key}};
    for (const auto& [cert, key] : bad) {
        HttpServer::Options options;
        options.tlsCertificate = cert;
        options.tlsKey = key;
        // Another exception type fails the test as well, so a bad pair has to be reported as an
        // invalid argument.
        EXPECT_THROW(HttpServer(store, options), std::invalid_argument) << cert << " / " << key;
    }
}

}  // namespace
}  // namespace pellindrow::bo::test
