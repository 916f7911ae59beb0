// The script format of vxhost: steps of PROC BKT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vxhost {

// One step: its text from "BKT" on (the PROC word left out) to the start of
// the next step or the end of the script, and the line it starts on.
struct ScriptStep {
    std::string_view text;
    int line = 0;
};

// A step starts at a line whose first word is PROC and whose second is BKT
// (any case, blanks before and between); it holds every line up to the next
// such line or the end.  Only blanks and /* */ comments may stand before the
// first step, and there must be one.  False with the problem said otherwise.
bool splitScript(std::string_view text, std::vector<ScriptStep> &steps, std::string &problem);

}  // namespace vxhost
