// vxs3client: one S3 command per run.  Boots the kernel, loads vxstring and
// vxs3, reads the global options and the configuration, dispatches the
// command and cleans up in a fixed order.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "client.h"
#include "tlspipe.h"
#include "vxs3boot.h"
#include "wbclient.h"

namespace vxs3client {
namespace {

// fputs adds no line break, so each string carries its own and one entry may hold several lines.
// The command words here and the table kCommands are kept apart by hand: a command added there
// shows up in the usage text only when it is added here too.
const char *const kUsage[] = {
    "Usage: vxs3client [options] {command commandOptions}\n",
    "\nOptions:\n",
    "    -ssl | -nossl          Use/don't use SSL. Default is -use.\n",
    "    -config configFile     Use an alternate configuration.\n",
    "    -awsconfig configFile  Use an alternate AWS configuration file.\n",
    "    -keyId keyId           AWS key id.\n",
    "    -secret secretKey      AWS secret key.\n",
    "    -session sessionToken  AWS session token for temporary credentials.\n",
    "    -profile profileName   Use the specified profile in the AWS config file.\n",
    "    -quiet                 Less output.\n",
    "\n",
    "Options not specified are read from a configuration file,\n",
    "~/.vxs3.conf or file specified by the -config option.\n",
    "\n",
    "Commands:\n",
    "    get s3Path localPath\n",
    "    put localPath s3Path\n",
    "    getdir s3Path localPath\n",
    "    putdir localPath s3Path\n",
    "    delete s3Path\n",
    "    create bucketName\n",
    "    destroy bucketName\n",
    "    mkdir s3Path\n",
    "    rmdir [-r] s3Path\n",
    "        -r             Recursively delete directory contents.\n",
    "    list [-short] [-dir] s3path\n",
    "        -short         Only prints filenames.\n",
    "        -dir           Only prints directories.\n",
    "    info s3path\n",
    "    copy srcS3Path destS3Path\n",
    "    accel off|on bucketName\n",
    "\ns3Path is of the form:\n",
    "    id:secret@region:/bucketname/path/path/file\n",
    "    Omitted portions come from the configuration or command line.\n",
    "\nRegion Identifiers for s3Paths:\n",
    "    usstd - US Standard\n",
    "    useast - US East\n",
    "    uswest - US West Oregon\n",
    "    uswestca - US West California\n",
    "    euireland - EU Ireland\n",
    "    eufrankfurt - EU Frankfurt\n",
    "    apsingapore - Asia/Pacific Singapore\n",
    "    apsydney - Asia/Pacific Sydney\n",
    "    aptokyo - Asia/Pacific Tokyo\n",
    "    sa - South America SaoPaulo\n",
    "    usgov - US GovCloud\n",
    "    fips - US GovCloud FIPS\n",
    "\n",
    "Configuration:\n",
    "    The configuration file is a list of name/value pairs separated by\n",
    "    an equals sign. Neither value should be quoted. Shell-style comments\n",
    "    can be used. Configuration names are:\n\n",
    "    ssl=           Use SSL when making connections. Specify yes or no.\n",
    "    keyId=         Your AWS key ID.\n",
    "    secret=        Your AWS secret key.\n",
    "    sessionToken=  Your AWS session token if temporary credentials are used.\n",
    "                   Omit setting if not using temporary credentials.\n",
    "    region=        Default region. Use one of the region identifiers above.\n",
    "\n    Any of the values can be specified. If your configuration file contains\n",
    "    your AWS secret key, make sure it is not world readable.\n",
    "    (chmod o-rwx,g-rwx ~/.vxs3.conf)\n\n",
    "Exit statuses:\n",
    "    0   the command succeeded; -usage, -help or -?\n",
    "    1   the kernel could not be started\n",
    "    2   vxstring or vxs3 could not be loaded\n",
    "    3   out of memory, or a value option without its value\n",
    "    4   no command given\n",
    "    5   the command failed (its messages say why)\n",
    "    6   unknown command\n",
    "    7   the configuration could not be read\n",
    "    11  the -log path could not be used\n",
    "    13  no logger after -log\n",
};

void printUsage() {
    for (const char *line : kUsage) std::fputs(line, stderr);
}

// A copy of an option value in the pool: one leading double quote, trailing
// blanks and then one trailing double quote dropped.
char *poolStringCopy(vxmkKernel *k, vxmkPool *pool, const char *value) {
    // Null comes back for a null value and for a failed allocation. The option reader passes words
    // below argc, so there a null result is treated as out of memory.
    if (!value) return nullptr;
    if (*value == '"') ++value;
    // Measured after the leading quote is skipped, so a value that is a lone quote has length 0
    // and gives an empty string. The order of the steps matters: "abc" followed by two blanks
    // loses the blanks first and then the quote, leaving abc, while a blank inside the quotes
    // stays.
    size_t n = std::strlen(value);
    while (n > 0 && value[n - 1] == ' ') --n;
    if (n > 0 && value[n - 1] == '"') --n;
    char *copy = static_cast<char *>(k->poolAlloc(pool, n + 1, 0));
    if (!copy) return nullptr;
    std::memcpy(copy, value, n);
    copy[n] = 0;
    return copy;
}

// SIGINT and SIGTERM: blocked in every thread from the start and taken by
// one watcher thread, which posts the interrupt event.  Every connection of
// the command waits with that event, so a transfer ends through its normal
// failure road (an open multipart upload aborted on the service, a
// download's temporary file removed), and the run ends with 128 + the
// signal's number.
class Interrupts {
public:
    // The same set serves block() and wait(). sigwait needs its signals blocked, so a signal added
    // here is covered in both places.
    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }
    // Before the first thread starts, so that every thread inherits the mask.
    static void block() {
        const sigset_t set = signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    // Starts the watcher; the event is posted on the first signal.
    bool watch(vxmkKernel *k, vxmkEvent *event) {
        // Both fields are set before the thread starts, so the watcher sees them without taking
        // the lock here. The thread is detached because wait() has no way out of its loop and
        // could not be joined.
        kernel_ = k;
        event_ = event;
        try {
            std::thread([this] { wait(); }).detach();
        } catch (...) {
            return false;
        }
        return true;
    }
    // The event is about to go: later signals post nothing.
    void forget() {
        // The lock makes this call wait for a post already under way. Once it returns, the watcher
        // can no longer touch the event, so finish() may release it.
        std::lock_guard<std::mutex> g(lock_);
        event_ = nullptr;
    }
    int received() const { return signal_.load(); }

private:
    void wait() {
        const sigset_t set = signals();
        while (true) {
            int number = 0;
            // A failed sigwait leaves no usable number, so the loop simply waits again.
            if (sigwait(&set, &number) != 0) continue;
            // The exchange succeeds only while signal_ is still 0, so the first signal's number is
            // the one kept for the exit status: SIGINT, number 2, gives 130.
            int none = 0;
            // A second signal while the first one's clean-up runs: out at once.
            if (!signal_.compare_exchange_strong(none, number)) std::_Exit(128 + number);
            // The number is stored before the post. A command that fails because of the event
            // therefore finds received() non-zero when it reaches finish(). The lock stays held
            // through the post so that forget() cannot overtake it.
            std::lock_guard<std::mutex> g(lock_);
            if (event_) kernel_->eventPost(event_, 1);
        }
    }

    vxmkKernel *kernel_ = nullptr;
    vxmkEvent *event_ = nullptr;
    std::mutex lock_;
    // Atomic because the main thread reads it in finish() without the lock, which guards event_.
    std::atomic<int> signal_{0};
};

// At namespace scope because the detached watcher keeps a pointer to this object for as long as
// the process runs.
Interrupts interrupts;

// Owns what one run acquires. The pointers start as null and are filled in as start-up proceeds,
// so finish() can be called from many stages and lets go of what is there. The kernel is the
// exception: finish() uses it untested, so it must have been started.
struct Run {
    vxmkKernel *kernel = nullptr;
    vxstringInstance *strings = nullptr;
    vxs3Instance *inst = nullptr;
    vxmkPool *pool = nullptr;
    char *configPath = nullptr, *keyId = nullptr, *secret = nullptr, *session = nullptr,
         *awsConfig = nullptr, *profile = nullptr;
    VXU8String *cKeyId = nullptr, *cSecret = nullptr, *cSession = nullptr, *cRegion = nullptr;
    vxmkEvent *interruptEvent = nullptr;      // until it is wrapped
    VXHandleInstance *interrupt = nullptr;    // owns the event once made

    // Ends the process from any stage after the kernel is up. The order counts: the watcher is cut
    // off before the event goes, pool memory is freed before its pool, and the kernel that does
    // the releasing is shut down last.
    [[noreturn]] void finish(int status, bool freeOptions = true) {
        interrupts.forget();
        // The event has one owner at a time. Once wrapped, interruptEvent is null and releasing
        // the wrapper is enough; before that the raw event is released directly.
        if (interrupt)
            release(interrupt);
        else if (interruptEvent)
            kernel->release(interruptEvent);
        // A received signal replaces whatever status the caller chose, even success. A transfer
        // stopped by SIGTERM, number 15, ends with 143 instead of the command's failure status.
        if (interrupts.received() != 0) status = 128 + interrupts.received();
        if (freeOptions && pool) {
            for (char *p : {configPath, keyId, secret, session, awsConfig, profile})
                if (p) kernel->poolFree(pool, p);
        }
        for (VXU8String *s : {cKeyId, cSecret, cRegion, cSession}) release(s);
        if (strings) kernel->release(strings);
        if (inst) kernel->release(inst);
        if (pool) kernel->poolDestroy(pool);
        shutdownKernel(kernel);
        std::fflush(stdout);
        std::fflush(stderr);
        // std::exit does not unwind the stack, so destructors of locals in clientMain do not run.
        // Whatever Run holds has to be let go above.
        std::exit(status);
    }
};

struct Dispatch {
    const char *word;
    Handler handler;
};

// Searched from the top for an exact, case-sensitive match. Two words may share a handler, as
// accel and accelerate do. A handler returns non-zero for failure, which becomes
// kExitCommandFailed.
const Dispatch kCommands[] = {
    {"get", commandGet},         {"put", commandPut},         {"putdir", commandPutDir},
    {"getdir", commandGetDir},   {"create", commandCreate},   {"destroy", commandDestroy},
    {"list", commandList},       {"info", commandInfo},       {"delete", commandDelete},
    {"mkdir", commandMkdir},     {"rmdir", commandRmdir},     {"path", commandPath},
    {"copy", commandCopy},       {"accel", commandAccel},     {"accelerate", commandAccel},
};

void printConfigFailure(vxStatus st, vxStatus detail, int32_t line) {
    // VXS3_E_AWS_CONF_FAIL only says which file failed, so the detail status is printed in its
    // place when there is one. For other statuses the detail is ignored.
    const vxStatus code = st == VXS3_E_AWS_CONF_FAIL && detail != 0 ? detail : st;
    // No line number when no line is to blame (a missing file, an unknown profile).
    if (line <= 0) {
        printStatusMessage(code);
        return;
    }
    std::string t;
    const vxStatus mapped = remapStatus(code);
    if (statusText(mapped, t))
        std::fprintf(stderr, "%s at line %d\n", t.c_str(), line);
    else
        std::fprintf(stderr, "Error code 0x%x\n", mapped);
}

[[noreturn]] void clientMain(int argc, char **argv) {
    // Must stay ahead of bootKernel: a thread started earlier would have the signals unblocked and
    // could take one in place of the watcher.
    Interrupts::block();
    Run run;
    char bootError[VXS3BOOT_ERROR_CAPACITY];
    // Goes in as the buffer's capacity. If it comes back unchanged or larger, the test below
    // writes no bytes, so an unfilled buffer is not printed.
    uint64_t bootErrorLength = sizeof bootError;
    run.kernel = bootKernel(argc, argv, bootError, &bootErrorLength);
    if (!run.kernel) {
        std::fputs("Could not initialize.\n", stderr);
        std::fwrite(bootError, 1, bootErrorLength < sizeof bootError ? bootErrorLength : 0,
                    stderr);
        std::fputs("\n", stderr);
        std::exit(kExitBoot);
    }
    vxmkKernel *k = run.kernel;
    // The 8 is the length of the name in UTF-16 units and must change with it, as must the 4 for
    // vxs3 and the 10 for the logger's name.
    run.strings = static_cast<vxstringInstance *>(k->loadExtension(k, u"vxstring", 8, nullptr));
    if (!run.strings) {
        std::fputs("Could not load vxstring.\n", stderr);
        std::exit(kExitLoad);
    }
    const uint64_t attributes[3] = {0, 0, 0};
    run.pool = k->createPool(k, attributes, nullptr, "vxs3client pool");
    if (!run.pool) {
        std::fputs("Could not create pool.\n", stderr);
        std::exit(kExitResource);
    }
    // Made before the arguments are read, so a signal during option parsing or configuration
    // loading is already recorded. The later steps then run on, and finish() turns the number into
    // the exit status.
    run.interruptEvent = k->createEvent(k, nullptr, nullptr, "vxs3client interrupt");
    if (!run.interruptEvent || !interrupts.watch(k, run.interruptEvent)) {
        std::fputs("Out of memory.\n", stderr);
        run.finish(kExitResource, false);
    }
    if (argc < 2) {
        printUsage();
        run.finish(kExitNoCommand, false);
    }

    uint8_t ssl = 1, showAuth = 0, showParallel = 0;
    // Here and below, an index of argc or more means that no argument is left once the boot
    // options are passed over.
    int i = firstNonBootArgument(argc, argv, 1);
    // A value option: the next argument (boot options and their values are
    // passed over), copied into the pool.
    auto value = [&](char *&slot, const char *missing) {
        // Takes the next word as it stands, even one beginning with "-". With "-keyId A -nossl", i
        // is 1 and at is 2; i is left at 2, and the step at the loop's end moves it on to 3.
        const int at = firstNonBootArgument(argc, argv, i + 1);
        if (at >= argc) {
            std::fputs(missing, stderr);
            run.finish(kExitResource);
        }
        // An option given twice keeps its last value, and the earlier copy goes back to the pool.
        if (slot) k->poolFree(run.pool, slot);
        slot = poolStringCopy(k, run.pool, argv[at]);
        if (!slot) {
            std::fputs("Out of memory.\n", stderr);
            run.finish(kExitResource);
        }
        i = at;
    };
    // The first word without a leading "-" ends the global options and is the command. Options
    // after it, such as -r for rmdir, are left for the handler.
    while (i < argc && argv[i][0] == '-') {
        const char *a = argv[i];
        if (!std::strcmp(a, "-log")) {
            // This copy is local and unknown to finish(), so both the failure road and the normal
            // one free it here.
            char *path = nullptr;
            value(path, "-log requires a log config file pathname.\n");
            VXString *s = nullptr;
            // The string serves only as a check that the path converts from UTF-8. It is released
            // at once, and logConfigure gets the original bytes.
            vxStatus st = run.strings->vxStringNewFromText(run.strings, &s, run.pool, path,
                                                           int64_t(std::strlen(path)), VX_ENC_UTF8);
            if (st != 0 || !s) {
                k->poolFree(run.pool, path);
                printStatusMessage(st ? st : VX_E_NOMEM);
                run.finish(kExitLogString);
            }
            release(s);
            vxmkLogger *logger = nullptr;
            // Without a log service logger stays null, which ends the run just as a refused logger
            // does.
            if (k->kernelLogService) {
                k->logConfigure(k->kernelLogService, path, std::strlen(path));
                logger = k->getLogger(k->kernelLogService, u"vxs3client", 10);
            }
            k->poolFree(run.pool, path);
            if (!logger) {
                std::fputs("Could not initialize logging services.\n", stderr);
                run.finish(kExitLogger);
            }
        } else if (!std::strcmp(a, "-nossl")) {
            ssl = 0;
        } else if (!std::strcmp(a, "-ssl")) {
            ssl = 1;
        } else if (!std::strcmp(a, "-config")) {
            value(run.configPath, "-config requires a config file pathname.\n");
        } else if (!std::strcmp(a, "-keyId")) {
            value(run.keyId, "-keyId requires a value.\n");
        } else if (!std::strcmp(a, "-secret")) {
            value(run.secret, "-secret requires a value.\n");
        } else if (!std::strcmp(a, "-session")) {
            value(run.session, "-session requires a value.\n");
        } else if (!std::strcmp(a, "-showauth")) {
            showAuth = 1;
        } else if (!std::strcmp(a, "-showparallel")) {
            showParallel = 1;
        } else if (!std::strcmp(a, "-awsconfig")) {
            value(run.awsConfig, "-awsconfig requires a value.\n");
        } else if (!std::strcmp(a, "-profile")) {
            value(run.profile, "-profile requires a value.\n");
        } else if (!std::strcmp(a, "-usage") || !std::strcmp(a, "-help") || !std::strcmp(a, "-?")) {
            // Ends the run at once: words after the option are not looked at, and neither vxs3 nor
            // the configuration is loaded.
            printUsage();
            run.finish(kExitOk);
        }
        // Any other word beginning with "-" is passed over.
        i = firstNonBootArgument(argc, argv, i + 1);
    }

    run.inst = static_cast<vxs3Instance *>(k->loadExtension(k, u"vxs3", 4, nullptr));
    if (!run.inst) {
        std::fputs("Could not load vxs3.\n", stderr);
        std::exit(kExitLoad);
    }
    vxs3Instance *inst = run.inst;
    {
        // The wrapper comes from the instance interface of vxs3, so the raw event cannot be
        // wrapped until that extension is loaded.
        VXInstance *vi = inst->instanceInterface;
        vxStatus wrapped = 0;
        run.interrupt = vi ? vi->vxInstanceWrapEvent(vi, run.pool, run.interruptEvent, &wrapped)
                           : nullptr;
        if (!run.interrupt) {
            std::fputs("Out of memory.\n", stderr);
            run.finish(kExitResource);
        }
        // Cleared only after the wrap succeeded. On failure the raw pointer is still set and
        // finish() releases it. The watcher keeps posting to the same raw event, which the wrapper
        // now holds.
        run.interruptEvent = nullptr;
    }
    inst->showAuth = showAuth;
    inst->showParallel = showParallel;

    vxStatus detail = 0;
    int32_t line = -1;
    // ssl goes in by address with the command line's choice, or 1 without one, and its value after
    // the call decides below whether TLS options are made.
    vxStatus st = inst->vxs3ReadConfig(inst, run.pool, run.configPath, run.awsConfig, run.profile,
                                       &ssl, &run.cKeyId, &run.cSecret, &run.cSession,
                                       &run.cRegion, &detail, &line);
    if (st != 0) {
        printConfigFailure(st, detail, line);
        run.finish(kExitConfig);
    }
    // Checked after the configuration is read, so options without a command report an unreadable
    // configuration first. A run with no arguments at all has already ended above.
    if (i >= argc) {
        printUsage();
        run.finish(kExitNoCommand);
    }

    Command c;
    c.inst = inst;
    c.pool = run.pool;
    c.first = i + 1;
    c.argv = argv;
    c.argc = argc;
    c.ssl = ssl;
    if (ssl) {
        // A missing wbclient, a missing tlspipe and a failed creation all end in the same null
        // test.
        tlspipeInstance *tp = inst->wbclient ? inst->wbclient->tlspipe : nullptr;
        c.tls = tp ? tp->tlsPipeNewOptions(tp->strings, run.pool) : nullptr;
        if (!c.tls) {
            std::fputs("Out of memory.\n", stderr);
            run.finish(kExitResource);
        }
    }
    auto configured = [](const VXU8String *s) -> const char * {
        return s && s->chars ? s->chars : nullptr;
    };
    // The command line wins over the configuration, even with an empty value, since only the
    // pointer is tested. Nothing is copied: these pointers lead into memory owned by run and hold
    // until finish().
    c.keyId = run.keyId ? run.keyId : configured(run.cKeyId);
    c.secret = run.secret ? run.secret : configured(run.cSecret);
    c.sessionToken = run.session ? run.session : configured(run.cSession);
    c.region = configured(run.cRegion);
    c.interrupt = run.interrupt;

    const char *word = argv[i];
    for (const Dispatch &d : kCommands) {
        if (std::strcmp(word, d.word) != 0) continue;
        // The handler has returned before finish() starts, so what it held in its own locals is
        // gone before the pool and the kernel are. finish() does not return, so the loop ends with
        // the first match.
        const int failed = d.handler(c);
        run.finish(failed ? kExitCommandFailed : kExitOk);
    }
    std::fputs("Bad command.\n", stderr);
    printUsage();
    run.finish(kExitBadCommand);
}

}  // namespace
}  // namespace vxs3client

int main(int argc, char **argv) { vxs3client::clientMain(argc, argv); }
