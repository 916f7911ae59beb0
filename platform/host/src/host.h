// The host side of the procedure interface: the vector handed to mcn_main,
// the services reached through it, one step's memory and the session items
// that live across the steps of one run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vxhost.h"

namespace vxhost {

class Host {
public:
    // settings: the values of "-set NAME VALUE" (read by hostGetSetting).
    Host(vxmkKernel *kernel, std::map<std::string, std::string> settings);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    hostInterface *interface() { return &iface_; }

    // Runs one step: text begins with "BKT" on line firstLine.  Returns the
    // step's return code (1012 when the handler ended without one).
    int32_t runStep(bktProcedureFn handler, std::string_view text, int firstLine);

    // Ends the session: every session item is released (last made first).
    void endSession();

    // ---- what the entries reach ----
    struct Step;
    Step *step() { return step_; }
    const std::string *setting(const std::string &name) const;
    hostSessionTable *sessionTable() { return &table_; }
    vxmkKernel *kernel() const { return iface_.kernel; }

    struct Item {
        uint32_t handle;
        void *item;
        hostItemReleaseFn release;
        std::string name;   // empty until registered
    };
    vxStatus makeItem(void *item, hostItemReleaseFn release, uint32_t *handle);
    vxStatus registerItem(std::string_view name, uint32_t handle);
    vxStatus findItem(std::string_view name, uint32_t *handle) const;
    void *makeCallable(hostEntry routine, hostTask *task);

private:
    void fillGroups();

    hostInterface iface_{};
    std::vector<std::vector<hostEntry>> groupVectors_;
    std::vector<hostEntry *> groups_;
    std::vector<uint8_t> groupUsed_;
    hostAllocator allocator_{};
    uint8_t upper_[256];
    const void *upperService_[4] = {};
    hostSessionTable table_{};
    hostTask task_{};
    std::map<std::string, std::string> settings_;
    std::vector<Item> items_;
    std::vector<void *> callables_;
    Step *step_ = nullptr;
};

// Writes one line of the log to standard error: "ERROR: ", "WARNING: " or
// "NOTE: " before the text for those levels, nothing for plain lines.
enum class LogLevel { Plain, Error, Warning, Note };
void writeLog(LogLevel level, std::string_view text);

}  // namespace vxhost
