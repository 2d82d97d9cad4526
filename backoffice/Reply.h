#pragma once
// Reading the back office's replies and building its request addresses.

#include "app/TextValues.h"

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace pellindrow {

// The value between the first `tag` (e.g. "<balance>") and the first matching closing
// tag, searched without regard to letter case in the reply with every backslash
// removed (so an escaped "<\/balance>" closes like a plain one and a value never holds
// a backslash). A reply that lacks either tag, or whose closing tag comes first,
// yields empty text.
QString GetXMLValue(const QString& tag, const QString& reply);

// Percent-encodes a query value: RFC 3986 unreserved characters stay as they are, so
// ordinary card numbers and amounts such as "1.00" go out byte for byte, while "&",
// "=", "#", "+" and spaces can no longer change what the request asks.
QString encodeQueryValue(const QString& value);

// "http://" + address (none when the address begins with "https://") + path + script
// text + first value, then each further key text ("&device_id=") with its value; values
// are percent-encoded.
using QueryArgs = std::vector<std::pair<QString, QString>>;
QString requestAddress(const QString& webAddress, const QString& webPath, const QString& script,
                       const QString& firstValue, const QueryArgs& more = {});

}  // namespace pellindrow
