// Language support and the message service.
#include "vx/k5r8en.h"
#include "internal.h"

namespace vxmk {

const char16_t *builtinMessage(vxStatus code);

const char16_t *messageFormat(Kernel *k, vxStatus code) {
    if (code >= K5R8EN_STATUS_BASE + K5R8EN_FIRST_MESSAGE &&
        code <= K5R8EN_STATUS_BASE + K5R8EN_LAST_MESSAGE) {
        auto *m = k ? static_cast<k5r8enInstance *>(lazyModule(k, LAZY_MESSAGES)) : nullptr;
        if (!m || !m->messageText) return nullptr;
        const char16_t *text = nullptr;
        if (m->messageText(m, int64_t(code - K5R8EN_STATUS_BASE), &text, nullptr) != VX_OK)
            return nullptr;
        return text;
    }
    return builtinMessage(code);
}

vxmkNls *createNls(Kernel *) { return nullptr; }
void destroyNls(vxmkNls *) {}

}  // namespace vxmk
