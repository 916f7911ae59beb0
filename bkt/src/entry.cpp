// The module's exports: mcn_main, which keeps the host interface and hands
// out the image information with the procedure descriptor, and vxvercn1.
#include <cstring>

#include "host.h"
#include "vxsupport.h"

extern "C" void bktProcedure(void);

hostInterface *bktHost = nullptr;
void *bktHostValue = nullptr;

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "1.0", "bkt", BKT_BUILD_TIME, "base", "", "proc", "", "", "Linux x86-64", BKT_BUILD_DATE,
};

namespace {

int64_t doNothing() { return 1; }

// The host's routine of group 1 slot 2, reached through the call protocol.
int64_t descriptorRoutine(int32_t, int32_t, void *context) {
    return BKT_HOST(HOST_DESCRIPTOR_ROUTINE, hostDescriptorRoutineFn, context);
}

bktProcedureDescriptor descriptor = {
    0, 0xffff, 1024, 1024, {'b', 'k', 't', ' ', ' ', ' ', ' ', ' '}, 0, bktProcedure, 3, 9683,
    0x50a995, 15, doNothing, descriptorRoutine, doNothing, 3, 0,
};
const bktProcedureDescriptor *const descriptors[] = {&descriptor, nullptr};
const char kMakerText[] = "bkt: S3 statements for procedure steps";

const bktImageInformation kImage = {
    BKT_IMAGE_MARKER, BKT_IMAGE_MAGIC, 8, "1.0", "1.0.0", __DATE__, descriptors, kMakerText,
    "001",
};

// Every entry the module calls must be there before any step runs.
bool hostComplete(const hostInterface *h) {
    if (!h->groups || !h->groupUsed || !h->allocator || !h->allocator->alloc ||
        !h->allocator->free || !h->upperCaseTable || !h->kernel)
        return false;
    static const int32_t kUsed[][2] = {
        {HOST_MAKE_CALLABLE_G, HOST_MAKE_CALLABLE_S},
        {HOST_MAKE_ITEM_HANDLE_G, HOST_MAKE_ITEM_HANDLE_S},
        {HOST_UPPER_CASE_G, HOST_UPPER_CASE_S},
        {HOST_DESCRIPTOR_ROUTINE_G, HOST_DESCRIPTOR_ROUTINE_S},
        {HOST_SESSION_ENCODING_G, HOST_SESSION_ENCODING_S},
        {HOST_END_STEP_G, HOST_END_STEP_S},
        {HOST_GET_SETTING_G, HOST_GET_SETTING_S},
        {HOST_INTERNAL_ERROR_G, HOST_INTERNAL_ERROR_S},
        {HOST_LOG_LINE_G, HOST_LOG_LINE_S},
        {HOST_FORMAT_G, HOST_FORMAT_S},
        {HOST_STEP_INIT_FLAGS_G, HOST_STEP_INIT_FLAGS_S},
        {HOST_STEP_INIT_VALUE_A_G, HOST_STEP_INIT_VALUE_A_S},
        {HOST_STEP_INIT_VALUE_B_G, HOST_STEP_INIT_VALUE_B_S},
        {HOST_STEP_INIT_VALUE_C_G, HOST_STEP_INIT_VALUE_C_S},
        {HOST_STEP_INIT_RECORD_G, HOST_STEP_INIT_RECORD_S},
        {HOST_STEP_INIT_TASK_G, HOST_STEP_INIT_TASK_S},
        {HOST_ISSUE_MESSAGE_G, HOST_ISSUE_MESSAGE_S},
        {HOST_REPORT_STATUS_G, HOST_REPORT_STATUS_S},
        {HOST_MESSAGE_TEXT_G, HOST_MESSAGE_TEXT_S},
        {HOST_REGISTER_ITEM_G, HOST_REGISTER_ITEM_S},
        {HOST_FIND_ITEM_G, HOST_FIND_ITEM_S},
        {HOST_PARSER_ROUTINE_A_G, HOST_PARSER_ROUTINE_A_S},
        {HOST_PARSER_ROUTINE_B_G, HOST_PARSER_ROUTINE_B_S},
        {HOST_PARSER_VALUE_G, HOST_PARSER_VALUE_S},
        {HOST_RUN_PARSER_G, HOST_RUN_PARSER_S},
    };
    for (const auto &u : kUsed)
        if (!h->groups[u[0]] || !h->groups[u[0]][u[1]]) return false;
    return true;
}

}  // namespace

hostTask *bktTask() {
    hostStep *holder = bktHost->alternativeTaskHolder;
    if (!holder) holder = bktHost->currentStep;
    if (holder && holder->word0 == 1) holder = bktHost->currentStep;
    return holder ? holder->task : nullptr;
}

void bktEndStep(int32_t returnCode, int32_t second) {
    BKT_HOST(HOST_END_STEP, hostEndStepFn, returnCode, second);
}

extern "C" {

// The host interface and the host value stay valid while the library is
// loaded.  An interface that lacks an entry the module calls gets none.
__attribute__((visibility("default"))) const bktImageInformation *mcn_main(
    hostInterface *iface, void *hostValue) {
    if (!iface || !hostComplete(iface)) return nullptr;
    bktHost = iface;
    bktHostValue = hostValue;
    moduleKernel = iface->kernel;
    return &kImage;
}

__attribute__((visibility("default"))) void vxvercn1(uint64_t *record) {
    if (record) vxBuildVersionRecord(&moduleVersionTexts, record);
}

}  // extern "C"
