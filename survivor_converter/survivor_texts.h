#pragma once

#include <string>

#include "survivor_converter/keyvalues_writer.h"

// The KeyValues texts the converter writes into its output add-on.

// "UnlitGeneric" material of the survivor portrait, for vgui/hfn_s/<id>.
KeyValueBlock makePortraitMaterial(const std::string& id);

// "UnlitGeneric" material of the incapacitated portrait, for vgui/hfn_s/<id>_incap.
KeyValueBlock makeIncapPortraitMaterial(const std::string& id);

// "info.vdf": keeps the full add-on name when the id had to be a checksum.
KeyValueBlock makeSurvivorInfo(const std::string& name);

// The new "addoninfo.txt".
KeyValueBlock makeAddonInfo(const std::string& title, const std::string& id);
