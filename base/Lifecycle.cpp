/*
 * Makes the most recently constructed Lifecycle reachable through instance(), which needs a living
 * object; exists() tells whether one is registered.
 */
#include "base/Lifecycle.h"

#include <QtGlobal>

namespace pellindrow {
namespace {
Lifecycle* current = nullptr;
}

Lifecycle::Lifecycle()
{
    current = this;
}

Lifecycle::~Lifecycle()
{
    // An older object must not unregister a newer one.
    if (current == this)
        current = nullptr;
}

Lifecycle& Lifecycle::instance()
{
    Q_ASSERT(current);
    return *current;
}

bool Lifecycle::exists()
{
    return current != nullptr;
}

}  // namespace pellindrow
