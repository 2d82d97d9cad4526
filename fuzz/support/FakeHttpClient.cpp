/*
 * Answers both httpGet overloads with one shared body, HttpOk and status 200, whatever the
 * arguments. setNextReplyBody has to run before the fetch; the text then serves every later fetch
 * until it is replaced, and is empty at first.
 */
#include "fuzz/support/FakeHttpClient.h"

#include "backoffice/HttpClient.h"

namespace pellindrow {
namespace {
QString& body()
{
    static QString text;
    return text;
}
}  // namespace

void fuzz::setNextReplyBody(const QString& text)
{
    body() = text;
}

namespace {
HttpReply answer()
{
    HttpReply reply;
    reply.body = body();
    reply.errorCode = HttpOk;
    reply.status = 200;
    return reply;
}
}  // namespace

HttpReply httpGet(const QString&, int)
{
    return answer();
}

HttpReply httpGet(const QString&, int, const std::atomic<bool>*, const std::function<bool()>&, const HttpHeaders&)
{
    return answer();
}

void setTrustedCaFile(const QString&) {}

bool httpHeadersArrive(const QString&, int)
{
    return true;
}

}  // namespace pellindrow
