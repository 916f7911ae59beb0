// Texts of message group 1055, the messages of the procedure BKT.
#pragma once

#include <cstdint>

namespace vxhost {

enum class Level { Error, Warning, Note };

struct Message {
    int32_t number;
    Level level;
    const char *text;   // printf directives for the inserts: "%s" texts, "%d" 32-bit, "%llu" 64-bit
};

// The message of a number, or none.
const Message *bktMessage(int32_t number);

}  // namespace vxhost
