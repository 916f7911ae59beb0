// libFuzzer target: any bytes as a script, split into steps, each step
// masked and parsed with every trace on.  The nodes must stay inside what
// the parser was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grammar.h"
#include "parser.h"
#include "script.h"

namespace {

class FuzzSink final : public vxhost::ParseSink {
public:
    ~FuzzSink() override {
        for (void *p : blocks) std::free(p);
    }
    void *allocate(size_t size) override {
        if (used + size > (8u << 20)) return nullptr;
        used += size;
        void *p = std::calloc(1, size);
        if (p) blocks.push_back(p);
        return p;
    }
    void say(vxhost::Severity, const std::string &line) override { said += line.size(); }
    std::vector<void *> blocks;
    size_t used = 0, said = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bktParseControl control = [] {
        bktParseControl c{};
        bktGrammarFill(&c);
        return c;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<vxhost::ScriptStep> steps;
    std::string problem;
    // Also the text as one step, so that scripts without a PROC line reach
    // the parser.
    steps.push_back({text, 1});
    std::vector<vxhost::ScriptStep> split;
    if (vxhost::splitScript(text, split, problem)) steps.insert(steps.end(), split.begin(), split.end());
    for (const auto &step : steps) {
        const std::string masked = vxhost::maskSecrets(control, step.text);
        if (masked.size() > step.text.size() + 8 * (step.text.size() + 1)) std::abort();
        FuzzSink sink;
        bktProcState state{};
        vxhost::parseStep(control, step.text, step.line, 3, &state, sink);
        size_t nodes = 0;
        for (const bktStatementNode *n = state.statements; n; n = n->next) {
            if (++nodes > vxhost::kMaxStatements) std::abort();
            for (const bktValueSlot &v : n->values) {
                if (v.kind != BKT_VALUE_EMPTY && v.kind != BKT_VALUE_TEXT) std::abort();
                if (v.length > vxhost::kMaxValue) std::abort();
                if (v.length && !v.text) std::abort();
            }
        }
    }
    return 0;
}
