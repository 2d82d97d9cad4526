/*
 * Makes blocking HTTP requests through libcurl and reports failure in the returned value. Each
 * call runs the once-only library setup, builds its own Easy handle, points libcurl at callbacks
 * and at state on its own stack, performs the transfer and then turns libcurl's result into the
 * caller's. httpGet is for requests whose fate matters: besides an error code it tells whether the
 * request can have left the machine. httpTransfer fetches larger content into memory or a file,
 * with a size cap and progress, and httpHeadersArrive only asks whether a server responds. The one
 * thing calls share is the CA file name, guarded by a mutex.
 */
#include "backoffice/HttpClient.h"

#include "backoffice/RequestProof.h"
#include "protocol/RecordId.h"

#include <QDateTime>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace pellindrow {
namespace {

void globalInit()
{
    // The setup has to be complete before any handle is created; call_once makes threads that
    // arrive together wait for the first one to finish it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands the body over in pieces, so the cap is checked against the running total. Giving
// up here ends in HttpOtherFailure, and the part already collected is not passed on.
size_t appendBody(char* data, size_t size, size_t count, void* target)
{
    auto* body = static_cast<std::string*>(target);
    const size_t n = size * count;
    // Returning less than was offered makes libcurl give the transfer up.
    if (body->size() + n > static_cast<size_t>(kMaxReplyBody))
        return 0;
    body->append(data, n);
    return n;
}

// Only the one header the reader looks for in an answer.
size_t readHeader(char* data, size_t size, size_t count, void* target)
{
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(n)).trimmed();
    // libcurl calls this for each header line, the status line included. A line such as "HTTP/1.1
    // 200 OK" has no colon, gives -1 and is skipped.
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "pellindrow-idempotent")
        *static_cast<bool*>(target) = line.mid(colon + 1).trimmed() == "1";
    // The full size is returned for lines of no interest too, since any other count would abort
    // the transfer.
    return n;
}

// What the two callbacks of one request share.
struct Transfer {
    const std::atomic<bool>* cancel = nullptr;
    const std::function<bool()>* beforeSend = nullptr;
    bool approved = false;  // beforeSend said yes: the request is being written
};

// A request that is already being written is left to finish (within its time-out),
// so that its outcome is known; only one still on its way to the server is given up.
int checkCancel(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* transfer = static_cast<const Transfer*>(data);
    // Without beforeSend, approved stays false, so the cancel flag is then obeyed at any stage,
    // even while the answer is arriving.
    if (transfer->beforeSend && transfer->approved)
        return 0;
    return transfer->cancel->load() ? 1 : 0;
}

// libcurl calls this once the connection stands and just before the request is written. A refusal
// ends the transfer with approved still false, which httpGet reports as HttpOtherFailure with
// neverSent set.
int runBeforeSend(void* data, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(data);
    transfer->approved = (*transfer->beforeSend)();
    return transfer->approved ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Owns a handle and its header list for one call, so early returns release both. The handle goes
// first because it still points at the list. Pass it by reference: a copy would release them
// twice.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy()
    {
        curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
    }
};

// With a device secret set, the request carries its proof headers (see RequestProof.h),
// which cover the record id among `extra`, if any.
void addRequestProof(Easy& easy, const QByteArray& url, const HttpHeaders& extra)
{
    // Without a key the request goes out with no proof headers.
    const auto key = requestProofKey();
    if (!key)
        return;
    std::string recordId;
    for (const auto& [name, value] : extra)
        if (name.compare(QLatin1String(protocol::kRecordIdHeader), Qt::CaseInsensitive) == 0)
            recordId = value.toStdString();
    const auto headers = requestProofHeaders(key->secret, key->deviceCode, "GET", requestTarget(url.toStdString()),
                                             QDateTime::currentSecsSinceEpoch(), newProofNonce(), recordId);
    // curl_slist_append copies the text, so the temporary strings may go at once.
    for (const auto& [name, value] : headers)
        easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
}

std::mutex caFileMutex;
std::string caFile;  // guarded by caFileMutex

// https is verified (peer and host name) by libcurl's defaults; a configured CA file
// replaces the system's CAs. libcurl copies the string, so a local copy is enough.
void trustConfiguredCas(Easy& easy)
{
    std::string trusted;
    {
        std::lock_guard lock(caFileMutex);
        trusted = caFile;
    }
    if (!trusted.empty())
        curl_easy_setopt(easy.handle, CURLOPT_CAINFO, trusted.c_str());
}

}  // namespace

void setTrustedCaFile(const QString& file)
{
    // Affects transfers set up from now on; one already running keeps the file it was given.
    std::lock_guard lock(caFileMutex);
    caFile = file.toStdString();
}

HttpReply httpGet(const QString& url, int timeoutSeconds)
{
    return httpGet(url, timeoutSeconds, nullptr);
}

HttpReply httpGet(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                  const std::function<bool()>& beforeSend, const HttpHeaders& headers)
{
    globalInit();
    HttpReply reply;
    Easy easy;
    // Without a handle nothing can have gone out, so neverSent is certain here.
    if (!easy.handle) {
        reply.errorCode = HttpOtherFailure;
        reply.neverSent = true;
        return reply;
    }
    std::string body;
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(easy.handle, CURLOPT_URL, address.constData());
    curl_easy_setopt(easy.handle, CURLOPT_HTTPGET, 1L);
    addRequestProof(easy, address, headers);
    for (const auto& [name, value] : headers)
        easy.headers = curl_slist_append(easy.headers, (name + QStringLiteral(": ") + value).toUtf8().constData());
    // Proof headers and the caller's headers travel as one list. libcurl keeps only the pointer,
    // so the list must live until the transfer is over.
    if (easy.headers)
        curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
    // The limit covers the whole request: name look-up, connecting, sending and receiving.
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
    // threads.
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FORBID_REUSE, 1L);
    // https is verified (peer and host name), against the configured CAs when given.
    curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http,https");
    trustConfiguredCas(easy);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
    bool idempotent = false;
    curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &idempotent);
    Transfer transfer{cancel, beforeSend ? &beforeSend : nullptr};
    if (cancel) {
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, checkCancel);
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &transfer);
        // libcurl calls the progress callback only when this is off. It also calls it about once a
        // second while nothing moves, so a cancel is noticed during a silent wait.
        curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (transfer.beforeSend) {
        curl_easy_setopt(easy.handle, CURLOPT_PREREQFUNCTION, runBeforeSend);
        curl_easy_setopt(easy.handle, CURLOPT_PREREQDATA, &transfer);
    }

    const CURLcode code = curl_easy_perform(easy.handle);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_off_t connected = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_CONNECT_TIME_T, &connected);
    long status = 0;
    curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    reply.idempotent = status != 0 && idempotent;

    switch (code) {
    // Means an answer arrived whole, whatever its status: a 500 also gives HttpOk, with 500 in
    // status and its page in body.
    case CURLE_OK:
        reply.errorCode = HttpOk;
        reply.body = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
        return reply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        reply.errorCode = HttpUnreachable;
        // Both failures come before runBeforeSend can be called, so approved is still false and
        // neverSent becomes true.
        reply.neverSent = !transfer.approved;
        return reply;
    // With a 3 s limit, a connect that never completes leaves connected at 0 and gives
    // HttpUnreachable; a connect after 0.2 s followed by silence leaves 200000 microseconds and
    // gives HttpTimedOut.
    case CURLE_OPERATION_TIMEDOUT:
        // A back office that is off on the local network usually shows as a connect
        // that never completes, not as a refusal: that is "unreachable" too.
        reply.errorCode = connected == 0 ? HttpUnreachable : HttpTimedOut;
        break;
    // Cancelling, a refusal by beforeSend and a body over the cap all end here; neverSent below is
    // what separates a request that stayed here from one that may have arrived.
    default:
        reply.errorCode = HttpOtherFailure;
        break;
    }
    // Before the pre-transfer stage nothing of the request has left this machine.
    reply.neverSent = transfer.beforeSend ? !transfer.approved : pretransfer == 0;
    return reply;
}

namespace {

// What the callbacks of one update transfer share.
struct TransferState {
    const HttpTransfer* request = nullptr;
    QByteArray body;
    std::FILE* file = nullptr;
    qint64 received = 0;
    // The flags keep the reason for a stop, because libcurl reports the same write error for a
    // full cap and for a failed file write.
    bool tooLarge = false;
    bool aborted = false;
    bool writeFailed = false;
};

size_t receiveTransfer(char* data, size_t size, size_t count, void* target)
{
    auto* state = static_cast<TransferState*>(target);
    const size_t n = size * count;
    // Covers answers that declare no length. With maxBytes 1000 and 900 received, a piece of 100
    // is taken, while one of 200 stops the transfer with none of it stored. A negative maxBytes
    // means no cap.
    if (state->request->maxBytes >= 0 && state->received + qint64(n) > state->request->maxBytes) {
        state->tooLarge = true;
        return 0;
    }
    if (state->file) {
        if (std::fwrite(data, 1, n, state->file) != n) {
            state->writeFailed = true;
            return 0;
        }
    } else {
        state->body.append(data, qsizetype(n));
    }
    state->received += qint64(n);
    return n;
}

int transferProgress(void* data, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto* state = static_cast<TransferState*>(data);
    // The total is 0 while the length is unknown, so the caller's function must not divide by it
    // unchecked.
    if (!state->request->progress(qint64(now), qint64(total))) {
        state->aborted = true;
        return 1;
    }
    return 0;
}

}  // namespace

HttpTransferResult httpTransfer(const HttpTransfer& request)
{
    globalInit();
    HttpTransferResult result;
    Easy easy;
    if (!easy.handle) {
        result.curlCode = CURLE_FAILED_INIT;
        return result;
    }
    TransferState state;
    state.request = &request;
    // The file is opened before any request is made, and "wb" empties an existing one. A failed
    // transfer leaves what had arrived in it, and an error page is written like any other body, so
    // callers need curlCode and status before using it.
    if (!request.outputFile.isEmpty()) {
        state.file = std::fopen(request.outputFile.toLocal8Bit().constData(), "wb");
        if (!state.file) {
            result.curlCode = CURLE_WRITE_ERROR;
            return result;
        }
    }
    const QByteArray address = request.url.toUtf8();
    curl_easy_setopt(easy.handle, CURLOPT_URL, address.constData());
    // Negative values become 0, which libcurl takes as no time limit.
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(std::max(0, request.timeoutSeconds)));
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed; the target is handed back in location for the caller to decide.
    curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http,https");
    trustConfiguredCas(easy);
    // A declared length over the cap ends the transfer before any byte is stored.
    if (request.maxBytes >= 0)
        curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    if (request.headersOnly)
        curl_easy_setopt(easy.handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, receiveTransfer);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &state);
    const QByteArray user = request.username.toUtf8(), password = request.password.toUtf8();
    if (!request.username.isEmpty()) {
        // libcurl first asks without them and answers the server's challenge.
        curl_easy_setopt(easy.handle, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        curl_easy_setopt(easy.handle, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(easy.handle, CURLOPT_PASSWORD, password.constData());
    }
    if (request.progress) {
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, transferProgress);
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(easy.handle);
    // Buffered bytes may fail to reach the disk only at closing, so success is not settled before
    // this. fclose stands ahead of the code test so that the file is closed after failed transfers
    // too.
    if (state.file && std::fclose(state.file) != 0 && code == CURLE_OK)
        state.writeFailed = true;
    result.curlCode = code == CURLE_OK && state.writeFailed ? CURLE_WRITE_ERROR : code;
    result.tooLarge = state.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
    result.aborted = state.aborted;
    result.received = state.received;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        result.status = static_cast<int>(status);
        char* location = nullptr;
        // The string belongs to the handle, so it is copied before Easy releases it.
        if (curl_easy_getinfo(easy.handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            result.location = QString::fromUtf8(location);
        result.body = std::move(state.body);
    }
    return result;
}

bool httpHeadersArrive(const QString& url, int timeoutSeconds)
{
    globalInit();
    Easy easy;
    if (!easy.handle)
        return false;
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(easy.handle, CURLOPT_URL, address.constData());
    curl_easy_setopt(easy.handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FRESH_CONNECT, 1L);
    // Any status counts as arrival, a 404 included; only a transfer that fails gives false.
    return curl_easy_perform(easy.handle) == CURLE_OK;
}

}  // namespace pellindrow
