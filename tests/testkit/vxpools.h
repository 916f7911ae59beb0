// The kernel's pool slots, swapped for recording ones for the life of a
// PoolSlots object: a module entry's pools (names, attributes, created and
// destroyed) and its allocation flags can be watched, creation and
// allocation made to fail, and memory not asked to be cleared comes back
// filled with garbage (0xa5) so a field the code forgets to write shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vx/vxmk.h"

namespace vxtest {

// One at a time.
struct PoolSlots {
    static inline std::vector<std::string> names;
    static inline std::vector<uint64_t> attributes;
    static inline std::vector<uint32_t> flags;
    static inline std::vector<vxmkPool *> created, destroyed;
    static inline bool failCreate = false, failAlloc = false;

    explicit PoolSlots(vxmkKernel *k);
    ~PoolSlots();
    PoolSlots(const PoolSlots &) = delete;
    PoolSlots &operator=(const PoolSlots &) = delete;

private:
    vxmkKernel *kernel_;
};

}  // namespace vxtest
