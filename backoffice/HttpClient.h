#pragma once
// One synchronous GET (or header request) with a fresh connection, on libcurl.

#include "app/App.h"

#include <QString>

#include <atomic>
#include <functional>

namespace pellindrow {

// Sends a GET and waits for the body or the time-out; never throws.
HttpReply httpGet(const QString& url, int timeoutSeconds);

// The same GET for a request that must never be applied twice. `cancel` (may be
// null) gives it up as soon as it turns true, unless `beforeSend` has already let it
// be written (then it runs to its answer or time-out). `beforeSend` (may be empty) runs once
// the connection to the server stands, just before the request is written; returning
// false calls the request off. When `beforeSend` is given, neverSent is true exactly
// when it never ran or said no: nothing of the request can have reached the server.
HttpReply httpGet(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                  const std::function<bool()>& beforeSend = {});

// Requests only the response headers; true when any came back within the time-out.
bool httpHeadersArrive(const QString& url, int timeoutSeconds);

}  // namespace pellindrow
