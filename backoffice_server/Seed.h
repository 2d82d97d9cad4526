#pragma once
// The seed file that `admin import` loads: devices, cards, staff and device status.

#include "backoffice_server/Store.h"

#include <nlohmann/json_fwd.hpp>

namespace pellindrow::bo {

struct SeedData {
    std::vector<Fields> devices;  // "code", "device_id" and configuration tags
    std::vector<Card> cards;
    std::vector<StaffCard> staff;
    std::map<std::string, Fields> status;  // device_id -> freeplay, outoforder, activeblinkcolorclass
};

// Reads the seed's structure; throws InputError naming the first bad entry, e.g.
// "cards[2].balance: must be text such as \"5.00\"". Values are checked again by the
// store when it applies them.
SeedData parseSeed(const nlohmann::json& seed);
SeedData parseSeedText(const std::string& text);

}  // namespace pellindrow::bo
