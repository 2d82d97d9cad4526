#pragma once
// Reading the back office's replies.

#include <QString>

namespace pellindrow {

// The value between the first `tag` (e.g. "<balance>") and the first matching closing
// tag, searched without regard to letter case in the reply with every backslash
// removed (so an escaped "<\/balance>" closes like a plain one and a value never holds
// a backslash). A reply that lacks either tag, or whose closing tag comes first,
// yields empty text.
QString GetXMLValue(const QString& tag, const QString& reply);

}  // namespace pellindrow
