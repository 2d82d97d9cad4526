#pragma once
// One synchronous GET (or header request) with a fresh connection, on libcurl.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace pellindrow {

// What one back-office GET brought back.
struct HttpReply {
    QString body;
    // 0: an answer came; 103: the back office could not be reached at all (name not
    // resolved, connection refused or unreachable, or the connection never completed
    // within the time-out); 102: time-out once connected; 100: any other transport
    // failure (a reply body over kMaxReplyBody among them).
    int errorCode = 0;
    // The HTTP status of the answer; 0 when none arrived.
    int status = 0;
    // The answer said "Pellindrow-Idempotent: 1": the back office applies each record
    // id once and answers a repeat with its first answer.
    bool idempotent = false;
    // True when the request provably never reached the server (103, or a time-out
    // while still connecting), so sending it again cannot apply it twice.
    bool neverSent = false;
};

enum HttpError { HttpOk = 0, HttpOtherFailure = 100, HttpTimedOut = 102, HttpUnreachable = 103 };

// A reply body is never kept beyond this: a back office answers with a few tags, so a
// larger body is a fault (or an attack) and the transfer is given up.
inline constexpr qsizetype kMaxReplyBody = 64 * 1024;

// Extra request headers ("Pellindrow-Record-Id" for records).
using HttpHeaders = std::vector<std::pair<QString, QString>>;

inline bool isSuccessStatus(int status)
{
    return status >= 200 && status < 300;
}

// Sends a GET and waits for the body or the time-out; never throws.
HttpReply httpGet(const QString& url, int timeoutSeconds);

// The same GET for a request that must never be applied twice. `cancel` (may be
// null) gives it up as soon as it turns true, unless `beforeSend` has already let it
// be written (then it runs to its answer or time-out). `beforeSend` (may be empty) runs once
// the connection to the server stands, just before the request is written; returning
// false calls the request off. When `beforeSend` is given, neverSent is true exactly
// when it never ran or said no: nothing of the request can have reached the server.
HttpReply httpGet(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                  const std::function<bool()>& beforeSend = {}, const HttpHeaders& headers = {});

// The CA certificates (PEM file) that https addresses are verified against; empty: the
// system's. For the whole process, like the request proof key.
void setTrustedCaFile(const QString& file);

// Requests only the response headers; true when any came back within the time-out.
bool httpHeadersArrive(const QString& url, int timeoutSeconds);

// A transfer of the self-update: the update document, release notes and pictures,
// redirect look-ups and archive downloads. It goes through the same client as the
// back-office requests, so the same CA setting (setTrustedCaFile) verifies https.
// Redirects are never followed here; the caller decides where to go next.
struct HttpTransfer {
    QString url;
    // The whole transfer, connection included; 0: no limit.
    int timeoutSeconds = 0;
    bool headersOnly = false;
    // The body is never longer than this; a longer one gives the transfer up (tooLarge).
    qint64 maxBytes = kMaxReplyBody;
    // Offered only when the server asks for them (any method it names).
    QString username;
    QString password;
    // The body goes into this file (created or truncated) instead of memory.
    QString outputFile;
    // Called on the transferring thread as bytes arrive (total: 0 when unknown);
    // returning false gives the transfer up (aborted).
    std::function<bool(qint64 received, qint64 total)> progress;
};

struct HttpTransferResult {
    int curlCode = 0;   // libcurl's code; 0 when an answer came
    int status = 0;     // HTTP status; 0 when none came
    QByteArray body;    // empty when written to a file
    QString location;   // the absolute target of a redirect answer, if any
    qint64 received = 0;
    bool tooLarge = false;
    bool aborted = false;
};

// Any thread; blocks until the transfer ends. Never throws.
HttpTransferResult httpTransfer(const HttpTransfer& request);

}  // namespace pellindrow
