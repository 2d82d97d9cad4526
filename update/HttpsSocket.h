#pragma once
// The update module's socket: the address rules of the update (secure or plain,
// credentials written into an address), redirect resolution, and downloads to a file
// in the background. Every transfer goes through the reader's one HTTP client
// (backoffice/HttpClient.h), so https is verified against the same CA setting as the
// back office. Credentials written into an address ("http://user:password@host/...")
// are taken out of it before the request, offered only when the server asks for them,
// and never appear in the address that is requested, logged or shown (see Redacted()).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <thread>

namespace pellindrow::Updater {

// An address fit for a log line or a window: any "user:password@" removed.
QString Redacted(const QString& address);

// Whether credentials given for `from` may go along to `to`, the next address of a
// redirect: the same scheme, host and port only (never from https to plain http).
bool CredentialsMayFollow(const QUrl& from, const QUrl& to);

// What a document, its release notes or a picture may weigh: they are held in memory.
inline constexpr qint64 kMaxDocumentBytes = 1024 * 1024;

class HTTPSSocket : public QObject {
    Q_OBJECT
public:
    explicit HTTPSSocket(QObject* parent = nullptr);
    ~HTTPSSocket() override;

    bool ForceSecure = false;
    // Taken out of the last request address.
    QString Username;
    QString Password;

    struct Response {
        int status = 0;        // HTTP status, 0 when no answer came
        QByteArray body;
        int errorCode = 0;     // libcurl's code, 0 when an answer came
        QString location;      // the absolute target of a redirect answer, if any
        bool tooLarge = false; // the body was over the cap: given up, body empty
    };

    // The address rules applied before each request: secure or plain, credentials
    // moved into Username/Password. Returns the address to request.
    QString SetSecure(const QString& address);

    // Synchronous GET (the calling thread waits up to `timeoutSeconds`); a body over
    // `maxBytes` is given up.
    Response Get(const QString& address, int timeoutSeconds, qint64 maxBytes = kMaxDocumentBytes);
    // Synchronous request of the headers only; redirects are not followed.
    Response GetHeaders(const QString& address, int timeoutSeconds);
    // Follows the address's redirect chain, at most `maxRedirects` steps (0: no limit).
    // Credentials go along only to the same scheme, host and port.
    QString GetRedirectAddress(const QString& address, int timeoutSeconds, int maxRedirects);

    // Downloads `address` into `filePath` on a background thread, at most `maxBytes`
    // (over that: Error(CURLE_FILESIZE_EXCEEDED)); progress and the outcome arrive as
    // the signals below, on the thread that owns this object.
    void GetToFile(const QString& address, const QString& filePath, qint64 maxBytes);
    bool IsConnected() const { return running_.load(); }
    // Abandons a running download; no further signal of it arrives.
    void Disconnect();

signals:
    void ReceiveProgress(qint64 bytesReceived, qint64 totalBytes);
    void DownloadComplete(int httpStatus);
    void Error(int code);

private:
    Response perform(const QString& address, int timeoutSeconds, bool headersOnly, qint64 maxBytes);
    void join();

    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> abort_{false};
    std::atomic<int> generation_{0};  // a Disconnect()ed download's late signals are dropped
};

}  // namespace pellindrow::Updater
