// The statement workers LIST, GET, COPY, GETDIR and PUTDIR, the ENCKEY
// statement and the session's encryption-key store.  These statements are
// parsed in full and reach the functions below with their values read; the
// functions do not run them yet: each says so and fails the statement.
#include "run.h"

namespace {

int notYet(bktRun &run, const char *statement) {
    BKT_LOG(run, HOST_LOG_ERROR " The %s statement is not available in this build of PROC BKT.",
            statement);
    return kResultInvalid;
}

}  // namespace

int bktListStatement(bktRun &run, const bktStatement &) { return notYet(run, "LIST"); }
int bktGetStatement(bktRun &run, const bktStatement &) { return notYet(run, "GET"); }
int bktCopyStatement(bktRun &run, const bktStatement &) { return notYet(run, "COPY"); }
int bktGetDirStatement(bktRun &run, const bktStatement &) { return notYet(run, "GETDIR"); }
int bktPutDirStatement(bktRun &run, const bktStatement &) { return notYet(run, "PUTDIR"); }
int bktEncKeyStatement(bktRun &run, const bktStatement &) { return notYet(run, "ENCKEY"); }

// No store yet: no key is defined, so every ENCKEY= and SRCKEY= name is
// unknown.
bool bktKeyStoreSetUp(bktRun &run) {
    run.keyStore = nullptr;
    return true;
}

bool bktFindKey(bktRun &, const VXU8String *, bktKeyArgs &) { return false; }
