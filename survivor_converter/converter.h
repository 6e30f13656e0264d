#pragma once

#include <ostream>
#include <string>
#include <vector>

inline constexpr const char* converterBanner = "to_hfn_survivor v2.1";

// One whole run of to_hfn_survivor over the given inputs: names the add-on, copies the kept
// entries of every input into "[hfn_survivor] <name>.vpk" in the working directory, moves the
// models and portraits under the survivor id, adds the texts and bakes. Every message goes to
// console, one per line, flushed. Returns the exit code: 0 after a successful bake, -1 otherwise.
// Exceptions of the pack library pass through.
int runSurvivorConverter(const std::vector<std::string>& inputs, std::ostream& console);
