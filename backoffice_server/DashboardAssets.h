#pragma once
// The dashboard's page, style sheet and script, built into the program from the files in
// dashboard/ so that the page needs nothing from anywhere else.

#include <string_view>
#include <vector>

namespace pellindrow::bo {

struct DashboardAsset {
    const char* name;  // as requested under /admin/
    const char* type;  // Content-Type
    std::string_view body;
};

const std::vector<DashboardAsset>& dashboardAssets();

}  // namespace pellindrow::bo
