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
#include <sys/socket.h>
#include <unistd.h>

namespace pellindrow::bo::test {
namespace {

namespace fs = std::filesystem;

// Holds file paths, not contents, because the server options, the reader's CA setting and the
// openssl command take file names.
struct Certificate {
    std::string cert;
    std::string key;
};

// A self-signed certificate for 127.0.0.1, which is also its own CA.
Certificate makeCertificate(const fs::path& dir, const std::string& name)
{
    Certificate made{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
    // The subjectAltName entry is needed because a client that connects to an IP address checks it
    // against the certificate's IP entries, and the subject alone is no reliable match. -nodes
    // leaves the key without a passphrase, so neither openssl nor the server has to ask for one.
    // The quotes keep a path with spaces in one piece.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                made.key + "' -out '" + made.cert + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a test certificate");
    return made;
}

HttpServer::Options httpsOptions(const Certificate& certificate)
{
    HttpServer::Options options;
    options.tlsCertificate = certificate.cert;
    options.tlsKey = certificate.key;
    return options;
}

class Https : public ::testing::Test {
protected:
    // Runs in the members' declaration order: the folder, then the certificate written into it,
    // then the server that is given both file paths.
    Https() : certificate(makeCertificate(certs.path(), "office")), office({}, httpsOptions(certificate))
    {
        // Must follow the server's construction, since the secret comes from the running office.
        // Device 11 in the play's URL is the one this key belongs to.
        setRequestProofKey(RequestProofKey{"DEV-11", office.secretOf("DEV-11")});
    }
    // The proof key and the CA file are set through free functions and would outlive the fixture,
    // so both are reset here for the next test.
    ~Https() override
    {
        setRequestProofKey(std::nullopt);
        setTrustedCaFile({});
    }
    QString url(const std::string& scheme, const std::string& target)
    {
        return QString::fromStdString(scheme + "://127.0.0.1:" + std::to_string(office.port()) + target);
    }
    // Gives the balance text, or "(failed)" when the request ended with an error code. The whole
    // reply is copied to `full` in both cases, so a caller can look at the error itself.
    std::string balanceOver(const std::string& scheme, pellindrow::HttpReply* full = nullptr)
    {
        const pellindrow::HttpReply reply = httpGet(url(scheme, "/QEL/qel_getbalance.php?bcode=1001"), 10);
        if (full)
            *full = reply;
        return reply.errorCode == 0 ? GetXMLValue("<balance>", reply.body).toStdString() : "(failed)";
    }

    // Keep this order: each member needs the one before it. Destruction runs backwards, so the
    // server is gone before the folder with its certificate.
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
    // The office counts in hundredths: 5.00 is 500, and a play of 1.25 takes 125, which leaves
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
    // A plain request is no TLS handshake, so no reply can come back. The https look-up after it
    // shows that the bad connection did not stop the server.
    EXPECT_EQ(balanceOver("http"), "(failed)");
    EXPECT_EQ(balanceOver("https"), "5.00");
}

TEST_F(Https, idleAndHalfHandshakeConnections_doNotHoldUpAReader)
{
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    std::vector<int> sockets;
    // Even numbers connect and send nothing, odd ones send a broken-off record: 20 of each, all
    // kept open during the look-ups.
    for (int i = 0; i < 40; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(office.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Half of them start a handshake record and never finish it.
        if (i % 2) {
            // A TLS record header for a handshake message of 0x0200 = 512 bytes, followed by only
            // the first of them. The server is left expecting 511 more.
            const unsigned char start[] = {22, 3, 1, 0x02, 0x00, 1};
            ASSERT_EQ(::send(s, start, sizeof start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start));
        }
        sockets.push_back(s);
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(balanceOver("https"), "5.00");
    for (int s : sockets)
        ::close(s);
}

// A TLS client that sends its whole first handshake message (the ClientHello) and then
// nothing more: the message is made in memory and only its bytes go out.
class SilentHandshake {
public:
    // Runs OpenSSL's client against two memory buffers instead of the socket, then sends what it
    // wrote by hand. The socket stays open afterwards with no TLS state behind it, so the server's
    // answer is never replied to.
    explicit SilentHandshake(int port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a failed connection sent() stays false, and the test that asserts it stops there.
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        BIO* out = BIO_new(BIO_s_mem());
        // Passes ownership of both buffers to `ssl`. `out` may be read only until SSL_free, which
        // frees them too.
        SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
        // -1 is the expected result: the client has written its ClientHello and finds no answer in
        // the empty input buffer.
        if (SSL_connect(ssl) == -1) {
            char* bytes = nullptr;
            // `bytes` points into the buffer itself, not to a copy, so it must be sent before
            // SSL_free below.
            const long size = BIO_get_mem_data(out, &bytes);
            sent_ = size > 0 && ::send(socket_, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL) == size;
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    ~SilentHandshake() { ::close(socket_); }
    bool sent() const { return sent_; }

private:
    int socket_ = -1;
    bool sent_ = false;
};

TEST_F(Https, handshakesThatGoSilentAfterTheClientHello_holdNoWorker)
{
    // More of them than the server has workers: once each held a worker for 3 s.
    setTrustedCaFile(QString::fromStdString(certificate.cert));
    // Held by pointer because the destructor closes the socket: a vector of plain objects would
    // copy them when it grows, and destroying the old ones would close connections that must stay
    // open.
    std::vector<std::unique_ptr<SilentHandshake>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<SilentHandshake>(office.port()));
        ASSERT_TRUE(silent.back()->sent());
    }
    // The reader's shortest time-out: every look-up must be answered within it.
    for (int i = 0; i < 10; ++i) {
        const pellindrow::HttpReply reply = httpGet(url("https", "/QEL/qel_getbalance.php?bcode=1001"), 3);
        EXPECT_EQ(GetXMLValue("<balance>", reply.body).toStdString(), "5.00") << "look-up " << i << " error " << reply.errorCode;
    }
}

TEST(HttpsOptions, unusableCertificateOrKey_refusedAtConstruction)
{
    TempDir dir;
    const Certificate one = makeCertificate(dir.path(), "one");
    const Certificate two = makeCertificate(dir.path(), "two");
    // Declared after the folder, so the store is destroyed before the folder that holds its
    // database.
    Store store((dir.path() / "db").string());
    // In order: a key of another certificate, a certificate without a key, a key without a
    // certificate, a certificate file that does not exist, and a key file given as the
    // certificate.
    const std::vector<std::pair<std::string, std::string>> bad{
        {one.cert, two.key}, {one.cert, ""}, {"", one.key}, {(dir.path() / "missing.pem").string(), one.key},
        {one.key, one.key}};
    for (const auto& [cert, key] : bad) {
        HttpServer::Options options;
        options.tlsCertificate = cert;
        options.tlsKey = key;
        EXPECT_THROW(HttpServer(store, options), std::invalid_argument) << cert << " / " << key;
    }
}

}  // namespace
}  // namespace pellindrow::bo::test
