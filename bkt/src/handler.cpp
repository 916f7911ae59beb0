// The procedure handler: called by the host once per step of PROC BKT.  It
// parses the step, loads vxs3, merges the PROC options with the
// configuration, checks the credentials, prepares TLS and the key store, and
// runs the statements in the order written; the first failing statement ends
// the run with 1012.
#include <cstring>

#include "parse.h"
#include "run.h"
#include "vxsupport.h"
#include "wbclient.h"

namespace {

// Runs one procedure step from parse to end. The parse yields a list whose first node carries the
// PROC options and whose later nodes are the statements. After the pool and vxs3 are ready, setUp
// turns the options into run-wide settings, and runStatement looks up each keyword in a table that
// names the required values, the key values and the function to call. All stages share one bktRun,
// which finishRun takes apart on success and failure alike, so whatever a stage has stored there
// needs no cleanup of its own.
struct StatementRow {
    const char *name;
    uint8_t requiredSlots;   // bit n: slot n must hold a text
    int8_t keySlots[2];      // the slots of the encryption-key options, -1 none
    bktStatementFn run;
};

// Builds the required-slot mask: slots(0) is 1 and slots(0, 1) is 3.
constexpr uint8_t slots(int a) { return uint8_t(1u << a); }
constexpr uint8_t slots(int a, int b) { return uint8_t((1u << a) | (1u << b)); }

// Position in keySlots decides where a key lands: COPY's slot 2 fills keys[0] and its slot 3 fills
// keys[1].
const StatementRow kStatements[] = {
    {"LIST", 0, {-1, -1}, bktListStatement},
    {"INFO", slots(0), {2, -1}, bktInfo},
    {"COPY", slots(0, 1), {2, 3}, bktCopyStatement},
    {"GET", slots(0, 1), {2, -1}, bktGetStatement},
    {"PUT", slots(0, 1), {2, -1}, bktPut},
    {"GETDIR", slots(0, 1), {2, -1}, bktGetDirStatement},
    {"PUTDIR", slots(0, 1), {2, -1}, bktPutDirStatement},
    {"CREATE", slots(0), {-1, -1}, bktCreate},
    {"DELETE", slots(0), {-1, -1}, bktDelete},
    {"BUCKET", slots(0), {-1, -1}, bktBucket},
    {"ENCKEY", 0, {-1, -1}, bktEncKeyStatement},
    {"DESTROY", slots(0), {-1, -1}, bktDestroy},
    {"MKDIR", slots(0), {-1, -1}, bktMkdir},
    {"RMDIR", slots(0), {-1, -1}, bktRmdir},
    {"GETACCEL", slots(0), {-1, -1}, bktGetAccel},
};

// Secret text is zeroed before release, over the whole capacity if that is known, so leftovers
// beyond the current length go too. Null is passed over and the pointer is cleared, so a second
// call does nothing.
void wipeAndRelease(VXU8String *&s, bool secret) {
    if (!s) return;
    if (secret && s->chars) std::memset(s->chars, 0, s->capacity ? s->capacity : s->length);
    s->header.release(s);
    s = nullptr;
}

// Everything a run made, released on every way out once the pool exists.
void finishRun(bktRun &run, int32_t returnCode) {
    // Slots 1 and 2 are handled as secrets, both here and in the configured values. The strings go
    // first, while the pool and the library are still there.
    for (int i = 0; i < 7; ++i) wipeAndRelease(run.options[i], i == 1 || i == 2);
    for (int i = 0; i < 4; ++i) wipeAndRelease(run.configured[i], i == 1 || i == 2);
    bktFreeResultTable(run);
    if (run.pool) vxmkPoolDestroy(run.pool);
    // The TLS options were made in the pool that is now gone, so only the pointer is cleared.
    run.tls = nullptr;
    if (run.inst) vxmkRelease(run.inst);
    run.inst = nullptr;
    bktEndStep(returnCode, returnCode);
}

// When st reports an AWS configuration failure, detail picks the message; otherwise st itself is
// reported. A line of -1 means that no line is known.
void configurationFailure(bktRun &run, vxStatus st, vxStatus detail, int32_t line) {
    if (st == VXS3_E_AWS_CONF_FAIL) {
        switch (detail) {
        case VXS3_E_AWSCONF_NO_SECTION: BKT_MESSAGE(run, 149, int(line)); return;
        case VXS3_E_AWSCONF_NO_VALUE: BKT_MESSAGE(run, 150, int(line)); return;
        case VXS3_E_AWSCRED_NO_SECTION: BKT_MESSAGE(run, 151, int(line)); return;
        case VXS3_E_AWSCRED_NO_VALUE: BKT_MESSAGE(run, 152, int(line)); return;
        default:
            BKT_MESSAGE(run, 153);
            bktPrintStatus(run.pool, run.task, detail);
            return;
        }
    }
    if (st == VXS3_E_CONF_FAIL && line != -1) BKT_MESSAGE(run, 148, int(line));
    else BKT_MESSAGE(run, 147);
    bktPrintStatus(run.pool, run.task, st);
}

// Steps 6 to 11 of the start of a run; false when the run ends (1012).
bool setUp(bktRun &run, const bktStatementNode *proc) {
    // A failure partway leaves the earlier strings in run.options, where finishRun releases them.
    for (int i = 0; i < 7; ++i)
        if (bktOptionValue(run.strings, run.pool, proc->values[i], run.encoding,
                           &run.options[i]) != 0)
            return false;
    // The region is case-folded in place.
    if (VXU8String *region = run.options[3]; region && region->chars)
        utf8FoldCase(region->chars, region->length);

    vxStatus detail = 0;
    // Stays -1 unless the reader stores a line, which makes configurationFailure choose message
    // 147 over 148.
    int32_t line = -1;
    uint8_t configSSL = 1;
    // Options without text are passed as null, and what the reader finds goes into run.configured.
    const vxStatus st = run.inst->vxs3ReadConfig(
        run.inst, run.pool, bktHasText(run.options[4]) ? run.options[4]->chars : nullptr,
        bktHasText(run.options[6]) ? run.options[6]->chars : nullptr,
        bktHasText(run.options[5]) ? run.options[5]->chars : nullptr, &configSSL,
        &run.configured[0], &run.configured[1], &run.configured[2], &run.configured[3], &detail,
        &line);
    if (st != 0) {
        configurationFailure(run, st, detail, line);
        return false;
    }
    // The two arrays run in parallel: a missing slot 3 gives message 144. A text from either the
    // option or the configuration is enough, and slot 2 may be absent from both.
    const int kMissing[3] = {142, 143, 144};
    const int kSlots[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        if (!bktHasText(run.options[kSlots[i]]) && !bktHasText(run.configured[kSlots[i]])) {
            BKT_MESSAGE(run, kMissing[i]);
            return false;
        }
    }
    run.useSSL = BKT_FLAG(proc, 0) ? 0 : 1;
    if (run.useSSL) {
        tlspipeInstance *tp = run.inst->wbclient ? run.inst->wbclient->tlspipe : nullptr;
        run.tls = tp ? tp->tlsPipeNewOptions(tp->strings, run.pool) : nullptr;
        // Covers both a missing TLS library and a failed creation.
        if (!run.tls) {
            BKT_HOST(HOST_REPORT_STATUS, hostReportStatusFn, run.task, 0x80000803u);
            return false;
        }
    }
    return bktKeyStoreSetUp(run);
}

// The value slots and encryption keys of a statement; a result other than 0
// ends the run (its message written), -1 a failure without a message.
int readStatement(bktRun &run, const StatementRow &row, bktStatement &s) {
    // Strings made before a failure stay in s.values; runStatement releases them.
    for (int i = 0; i < BKT_VALUE_SLOTS; ++i)
        if (bktOptionValue(run.strings, run.pool, s.node->values[i], run.encoding,
                           &s.values[i]) != 0)
            return -1;
    for (int i = 0; i < BKT_VALUE_SLOTS; ++i) {
        // For COPY the mask is 3, so slots 0 and 1 are tested and the others may be empty.
        if ((row.requiredSlots & (1u << i)) && !bktHasText(s.values[i])) {
            BKT_MESSAGE(run, 146);
            return -1;
        }
    }
    for (int k = 0; k < 2; ++k) {
        const int slot = row.keySlots[k];
        // Encryption keys are optional: without a text the key is left unset and the statement
        // still runs.
        if (slot < 0 || !bktHasText(s.values[slot])) continue;
        if (!run.useSSL) {
            BKT_LOG(run, HOST_LOG_ERROR " SSL connections are required when using server-side "
                         "encryption.");
            return -1;
        }
        if (!bktFindKey(run, s.values[slot], s.keys[k])) {
            BKT_LOG(run, HOST_LOG_ERROR " Unknown encryption key \"%s\".", s.values[slot]->chars);
            return -1;
        }
        s.hasKey[k] = true;
    }
    return 0;
}

// One statement: true when the run goes on.
bool runStatement(bktRun &run, const bktStatementNode *node) {
    VXU8String *keyword = nullptr;
    if (bktStatementKeyword(run.strings, run.pool, node->keyword, sizeof node->keyword,
                            run.encoding, &keyword) != 0)
        return false;
    // The match below compares lengths as well as bytes, so blanks left around the keyword would
    // keep it from matching any row.
    if (keyword && run.strings->vxU8StringTrim(run.strings, keyword) != 0) {
        keyword->header.release(keyword);
        return false;
    }
    const StatementRow *row = nullptr;
    for (const StatementRow &r : kStatements) {
        // Comparing the length first keeps GET from matching GETDIR.
        if (keyword && keyword->length == std::strlen(r.name) &&
            std::memcmp(keyword->chars, r.name, keyword->length) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) {
        // An unknown keyword is reported, but the run goes on with the next statement.
        BKT_MESSAGE(run, 145, bktText(keyword));
        if (keyword) keyword->header.release(keyword);
        return true;
    }
    if (keyword) keyword->header.release(keyword);
    bktStatement s;
    s.node = node;
    int result = readStatement(run, *row, s);
    if (result == 0) {
        // Cleared so that a status printed below comes from this statement and not from an earlier
        // one.
        run.status = 0;
        result = row->run(run, s);
        // kResultStatus means the details are in run.status; any other failure code is looked up
        // in the result texts.
        if (result == kResultStatus) bktPrintStatus(run.pool, run.task, run.status);
        else if (result != kResultOk)
            BKT_LOG(run, HOST_LOG_ERROR "%s", bktResultText(run.results, result));
    }
    // The KEY and HEXKEY values of ENCKEY are wiped before they go.
    const bool keyValues = row->run == bktEncKeyStatement;
    // Also reached after readStatement fails, to free the slots it had filled.
    for (int i = 0; i < BKT_VALUE_SLOTS; ++i)
        wipeAndRelease(s.values[i], keyValues && (i == 3 || i == 4));
    return result == kResultOk;
}

}  // namespace

extern "C" void bktProcedure(void) {
    bktRun run;
    run.task = bktTask();
    bktProcState *state = bktInitProcState();
    // A missing state leaves control null as well, so the one test below covers both.
    bktParseControl *control = state ? bktBuildParseControl() : nullptr;
    if (!control) {
        bktEndStep(kReturnNoMemory, 0);
        return;
    }
    if (!bktParse(control, state, 0)) return;
    if (state->errorCount != 0 || !state->statements) {
        bktEndStep(kReturnFailed, 0);
        return;
    }
    // Fetched before setUp, because the option and keyword conversions take the encoding from run.
    BKT_HOST(HOST_SESSION_ENCODING, hostSessionEncodingFn, &run.encoding);

    const uint64_t attributes[3] = {0, 0, 0};
    run.pool = vxmkCreatePool(moduleKernel, attributes, nullptr, "proc bkt pool");
    // There is nothing to take apart yet, so the step is ended directly; from the next stage on,
    // failures go through finishRun.
    if (!run.pool) {
        BKT_MESSAGE(run, 4);
        bktEndStep(kReturnFailed, kReturnFailed);
        return;
    }
    run.inst = static_cast<vxs3Instance *>(
        vxmkLoadExtension(moduleKernel, u"vxs3", 4, moduleKernel->kernelStatus));
    if (!run.inst) return finishRun(run, kReturnFailed);
    // The string functions come from the loaded library, so this has to precede setUp and the
    // statements.
    run.strings = run.inst->vxstring;
    if (!bktBuildResultTable(run)) return finishRun(run, kReturnFailed);
    if (!setUp(run, state->statements)) return finishRun(run, kReturnFailed);
    // Starts at the second node, since the first one held the PROC options that setUp has used.
    for (const bktStatementNode *node = state->statements->next; node; node = node->next)
        if (!runStatement(run, node)) return finishRun(run, kReturnFailed);
    finishRun(run, kReturnOk);
}
