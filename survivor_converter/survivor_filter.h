#pragma once

#include <string_view>

// Whether an entry of a survivor add-on belongs in the Hollowfen add-on, decided on its
// normalised path alone (case-sensitive; the first matching rule decides):
//  - the add-on's own "addoninfo.txt" is replaced, so it goes;
//  - of "materials/vgui" only the two survivor portraits stay;
//  - of "models/survivors" the lighting variants ("_light.") and death poses go;
//  - of "models/weapons/arms" the "v_arms_" models go, except "v_arms_bill";
//  - everything else stays.
bool keepSurvivorEntry(std::string_view path);
