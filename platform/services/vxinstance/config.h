// The name=value file reader's parser, apart from file access and pool
// layout so that the line rules stay in one place.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vx/vxmk.h"

namespace vxconfig {

struct ParsedEntry {
    std::string_view name;
    std::string_view value;
};

struct ParsedSection {
    std::string_view name;           // empty for the root section
    std::vector<ParsedEntry> entries;
};

struct ParsedFile {
    std::vector<ParsedSection> sections;  // [0] is the root section
};

// Parses the whole text.  Views point into text.  On a line error returns
// VX_CONFIG_E_NOSECTION or VX_CONFIG_E_BADLINE with *line set (1-based).
vxStatus parseConfigText(std::string_view text, ParsedFile &out, int32_t *line);

}  // namespace vxconfig
