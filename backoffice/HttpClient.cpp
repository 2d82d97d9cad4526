#include "backoffice/HttpClient.h"

#include "backoffice/RequestProof.h"
#include "protocol/RecordId.h"

#include <QDateTime>

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace pellindrow {
namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "pellindrow-idempotent")
        *static_cast<bool*>(target) = line.mid(colon + 1).trimmed() == "1";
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
    if (transfer->beforeSend && transfer->approved)
        return 0;
    return transfer->cancel->load() ? 1 : 0;
}

int runBeforeSend(void* data, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(data);
    transfer->approved = (*transfer->beforeSend)();
    return transfer->approved ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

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
    const auto key = requestProofKey();
    if (!key)
        return;
    std::string recordId;
    for (const auto& [name, value] : extra)
        if (name.compare(QLatin1String(protocol::kRecordIdHeader), Qt::CaseInsensitive) == 0)
            recordId = value.toStdString();
    const auto headers = requestProofHeaders(key->secret, key->deviceCode, "GET", requestTarget(url.toStdString()),
                                             QDateTime::currentSecsSinceEpoch(), newProofNonce(), recordId);
    for (const auto& [name, value] : headers)
        easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
}

std::mutex caFileMutex;
std::string caFile;  // guarded by caFileMutex

}  // namespace

void setTrustedCaFile(const QString& file)
{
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
    if (easy.headers)
        curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_FORBID_REUSE, 1L);
    // https is verified (peer and host name), against the configured CAs when given.
    curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string trusted;
    {
        std::lock_guard lock(caFileMutex);
        trusted = caFile;
    }
    if (!trusted.empty())
        curl_easy_setopt(easy.handle, CURLOPT_CAINFO, trusted.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
    bool idempotent = false;
    curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &idempotent);
    Transfer transfer{cancel, beforeSend ? &beforeSend : nullptr};
    if (cancel) {
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, checkCancel);
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &transfer);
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
    case CURLE_OK:
        reply.errorCode = HttpOk;
        reply.body = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
        return reply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        reply.errorCode = HttpUnreachable;
        reply.neverSent = !transfer.approved;
        return reply;
    case CURLE_OPERATION_TIMEDOUT:
        // A back office that is off on the local network usually shows as a connect
        // that never completes, not as a refusal: that is "unreachable" too.
        reply.errorCode = connected == 0 ? HttpUnreachable : HttpTimedOut;
        break;
    default:
        reply.errorCode = HttpOtherFailure;
        break;
    }
    // Before the pre-transfer stage nothing of the request has left this machine.
    reply.neverSent = transfer.beforeSend ? !transfer.approved : pretransfer == 0;
    return reply;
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
    return curl_easy_perform(easy.handle) == CURLE_OK;
}

}  // namespace pellindrow
