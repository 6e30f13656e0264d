/*
 * Checks keepSurvivorEntry against a table of paths, each with the keep-or-drop answer it must
 * give.
 */
#include "survivor_converter/survivor_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(SurvivorFilter, FirstMatchingRuleDecides) {
    struct Case {
        const char* path;
        bool keep;
    };
    // Rows mostly pair a dropped path with a near neighbour that is kept. For example,
    // addoninfo.txt at the root is dropped, but not under scripts/ or with a .bak suffix.
    // Likewise, a .vtf straight under materials/vgui is kept while the same name as .vmt is
    // dropped.
    const Case cases[] = {
        {"addoninfo.txt", false},
        {"scripts/addoninfo.txt", true},
        {"addoninfo.txt.bak", true},
        {"materials/vgui/s_panel_namvet.vtf", true},
        {"materials/vgui/s_panel_namvet_incap.vtf", true},
        {"materials/vgui/sub/s_panel_namvet.vtf", true},
        {"materials/vgui/s_panel_namvet.vmt", false},
        {"materials/vgui/hud/icon.vtf", false},
        {"materials/vguitools/x.vtf", false},
        {"materials/models/survivors/maya.vtf", true},
        {"models/survivors/survivor_namvet.mdl", true},
        {"models/survivors/survivor_namvet_light.vtx", false},
        {"models/survivors/extra_light/x.mdl", true},
        {"models/survivors/namvet_deathpose.mdl", false},
        {"models/survivors_light.mdl", false},
        {"models/weapons/arms/v_arms_bill.mdl", true},
        {"models/weapons/arms/v_arms_maya.mdl", false},
        {"models/weapons/arms/w_something.mdl", true},
        {"models/weapons/arms/v_arms_bill_light.mdl", true},
        {"models/weapons/v_arms_maya.mdl", true},
        {"sound/player/survivor/voice/namvet/hi.wav", true},
        {"Materials/VGUI/hud/icon.vtf", true},  // the test is on normalised (lower-case) paths
        {"", true},
    };
    // Streaming the path into the failure message names the row that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(keepSurvivorEntry(c.path), c.keep) << c.path;
    }
}

}  // namespace
