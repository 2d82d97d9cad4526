#include "update/HttpsSocket.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

#include <cstdio>

namespace pellindrow::Updater {

namespace {

const QRegularExpression& credentialForm()
{
    static const QRegularExpression form(QStringLiteral("^(?:https?://)([^:/\\x20@]+):([^:/\\x20@]*)@(.*)"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form;
}

size_t appendBody(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, static_cast<qsizetype>(size * n));
    return size * n;
}

size_t ignoreBody(char*, size_t size, size_t n, void*)
{
    return size * n;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl()
{
    static CurlGlobal global;
}

void applyCredentials(CURL* curl, const QString& user, const QString& password)
{
    if (user.isEmpty())
        return;
    // Offered only after the server asks: libcurl first requests without them and
    // answers the challenge with the best method the server names.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.toUtf8().constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.toUtf8().constData());
}

}  // namespace

QString Redacted(const QString& address)
{
    const QRegularExpressionMatch m = credentialForm().match(address.trimmed());
    if (!m.hasMatch())
        return address;
    const QString scheme = address.trimmed().left(8).toLower() == QLatin1String("https://") ? QStringLiteral("https://")
                                                                                           : QStringLiteral("http://");
    return scheme + m.captured(3);
}

HTTPSSocket::HTTPSSocket(QObject* parent) : QObject(parent)
{
    ensureCurl();
}

HTTPSSocket::~HTTPSSocket()
{
    Disconnect();
}

QString HTTPSSocket::SetSecure(const QString& address)
{
    const QString trimmed = address.trimmed();
    const bool secure = ForceSecure || trimmed.left(8).toLower() == QLatin1String("https://");
    QString rest = trimmed;
    const QRegularExpressionMatch m = credentialForm().match(trimmed);
    if (m.hasMatch()) {
        Username = QUrl::fromPercentEncoding(m.captured(1).toUtf8());
        Password = QUrl::fromPercentEncoding(m.captured(2).toUtf8());
        rest = m.captured(3);
    } else {
        Username.clear();
        Password.clear();
        static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
        rest.remove(scheme);
    }
    return (secure ? QStringLiteral("https://") : QStringLiteral("http://")) + rest;
}

HTTPSSocket::Response HTTPSSocket::perform(const QString& address, int timeoutSeconds, bool headersOnly)
{
    Response r;
    const QByteArray url = SetSecure(address).toUtf8();
    CURL* curl = curl_easy_init();
    if (!curl) {
        r.errorCode = CURLE_FAILED_INIT;
        return r;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (headersOnly) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    }
    applyCredentials(curl, Username, Password);
    const CURLcode rc = curl_easy_perform(curl);
    r.errorCode = rc;
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            r.location = QString::fromUtf8(location);
    } else {
        r.body.clear();
    }
    curl_easy_cleanup(curl);
    return r;
}

HTTPSSocket::Response HTTPSSocket::Get(const QString& address, int timeoutSeconds)
{
    return perform(address, timeoutSeconds, false);
}

HTTPSSocket::Response HTTPSSocket::GetHeaders(const QString& address, int timeoutSeconds)
{
    return perform(address, timeoutSeconds, true);
}

QString HTTPSSocket::GetRedirectAddress(const QString& address, int timeoutSeconds, int maxRedirects)
{
    if (address.trimmed().isEmpty())
        return {};
    QString current = address;
    for (int step = 0; maxRedirects <= 0 || step < maxRedirects; ++step) {
        const Response r = GetHeaders(current, timeoutSeconds);
        if (r.errorCode != 0 || r.location.trimmed().isEmpty())
            break;
        QString next = r.location.trimmed();
        // A hop on the same server keeps the credentials the first address carried,
        // the way a browser keeps them for the site that asked.
        const QUrl from(SetSecure(current)), to(next);
        if (!Username.isEmpty() && to.userName().isEmpty() && from.host() == to.host() &&
            from.port(from.scheme() == QLatin1String("https") ? 443 : 80) ==
                to.port(to.scheme() == QLatin1String("https") ? 443 : 80)) {
            QUrl withCredentials(to);
            withCredentials.setUserName(Username);
            withCredentials.setPassword(Password);
            next = withCredentials.toString(QUrl::FullyEncoded);
        }
        current = next;
    }
    return current.trimmed();
}

void HTTPSSocket::join()
{
    if (worker_.joinable())
        worker_.join();
}

void HTTPSSocket::Disconnect()
{
    ++generation_;
    abort_ = true;
    join();
    running_ = false;
}

void HTTPSSocket::GetToFile(const QString& address, const QString& filePath)
{
    Disconnect();
    abort_ = false;
    running_ = true;
    const int generation = generation_.load();
    const QByteArray url = SetSecure(address).toUtf8();
    const QString user = Username, password = Password;
    QPointer<HTTPSSocket> self(this);
    // Runs on the download thread; every signal is carried to this object's thread.
    worker_ = std::thread([this, self, url, user, password, filePath, generation] {
        auto post = [this, generation](std::function<void()> fn) {
            QMetaObject::invokeMethod(
                this,
                [this, generation, fn] {
                    if (generation == generation_.load())
                        fn();
                },
                Qt::QueuedConnection);
        };
        std::FILE* out = std::fopen(QFile::encodeName(filePath).constData(), "wb");
        if (!out) {
            running_ = false;
            post([this] { emit Error(CURLE_WRITE_ERROR); });
            return;
        }
        struct Progress {
            HTTPSSocket* socket;
            std::function<void(std::function<void()>)> post;
            curl_off_t last = -1;
        } progress{this, post};
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_write_callback toFile = [](char* data, size_t size, size_t n, void* f) -> size_t {
            return std::fwrite(data, size, n, static_cast<std::FILE*>(f)) * size;
        };
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, toFile);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
        curl_xferinfo_callback onProgress = [](void* p, curl_off_t total, curl_off_t now, curl_off_t,
                                               curl_off_t) -> int {
            auto* pr = static_cast<Progress*>(p);
            if (pr->socket->abort_.load())
                return 1;
            if (now != pr->last && now > 0) {
                pr->last = now;
                HTTPSSocket* s = pr->socket;
                const qint64 n = now, t = total;
                pr->post([s, n, t] { emit s->ReceiveProgress(n, t); });
            }
            return 0;
        };
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        applyCredentials(curl, user, password);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        std::fclose(out);
        running_ = false;
        if (abort_.load())
            return;
        if (rc == CURLE_OK)
            post([this, status] { emit DownloadComplete(static_cast<int>(status)); });
        else
            post([this, rc] { emit Error(static_cast<int>(rc)); });
    });
}

}  // namespace pellindrow::Updater
