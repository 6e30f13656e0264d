/*
 * Decides from path prefixes and substrings alone which entries of a survivor add-on are copied.
 */
#include "survivor_converter/survivor_filter.h"

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

bool keepSurvivorEntry(std::string_view path) {
    if (path == "addoninfo.txt") {
        return false;
    }
    if (path.starts_with("materials/vgui")) {
        return contains(path, "s_panel_namvet.vtf") || contains(path, "s_panel_namvet_incap.vtf");
    }
    if (path.starts_with("models/survivors")) {
        // So "survivor_namvet_light.mdl" goes.
        return !contains(path, "_light.") && !contains(path, "namvet_deathpose");
    }
    if (path.starts_with("models/weapons/arms")) {
        // "v_arms_zoey.mdl" goes, "v_arms_bill.mdl" stays, and an arm file without "v_arms_"
        // stays.
        return !contains(path, "v_arms_") || contains(path, "v_arms_bill");
    }
    return true;
}
