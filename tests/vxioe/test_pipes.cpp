// Command pipes and named pipes, with real commands and real peer processes
// (the shell, yes, cat, wc, head, python3 clients and servers, setpriv).
// After every test no child process of this one may be left, alive or not.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <future>

#include "fixture.h"
#include "vxpeers.h"

using namespace vxioetest;

namespace {

// Children of this process, whatever their state (zombies count).
int childProcesses() {
    // Entries of other processes are skipped by their parent id. A grandchild, such as a program
    // started by a command's shell, is not counted while that shell lives.
    int n = 0;
    for (const vxtest::ProcessEntry &p : vxtest::processes()) n += p.parent == long(getpid());
    return n;
}

// Type names are padded with blanks to eight characters, hence "CMDPIPE " beside "NAMEPIPE".
// Records other than binary get a UTF-16 session encoding, because the line helpers below exchange
// char16_t text with the file.
vxioeOpenOptions pipeOptions(const char *type, uint32_t mode, uint32_t recfm = VXIOE_RECFM_DELIMITED,
                             uint64_t lrecl = 4096, uint32_t flags = 0) {
    vxioeOpenOptions o = options(mode, 1, lrecl, recfm, type);
    o.flags = flags;
    if (recfm != VXIOE_RECFM_BINARY) o.sessionEncoding = VX_ENC_UTF16LE;
    return o;
}

// The command text takes the place of a file name in the open. Each file opened here has to be
// closed by its test, since the close is what collects the command and its exit status.
vxioeFile *command(const std::string &text, uint32_t mode, Ctx &ctx, vxStatus *st,
                   uint32_t recfm = VXIOE_RECFM_DELIMITED, uint64_t lrecl = 4096) {
    return openFile(U(text), pipeOptions("CMDPIPE ", mode, recfm, lrecl), st, &ctx);
}

// Any status but VX_OK ends the loop, so the end of the data and a failure look alike here. Tests
// tell them apart by the status of the close and by the reports in the sink.
std::vector<std::string> readLines(vxioeFile *f, size_t limit = 1000) {
    std::vector<std::string> out;
    while (out.size() < limit) {
        char16_t *p = nullptr;
        uint64_t got = 0;
        vxStatus st = f->streamReadLine(f, &p, 0, &got);
        if (st != VX_OK) break;
        // The pointer comes from the file, so the text is copied at once instead of being kept
        // across the next call.
        out.push_back(vxtest::u8(std::u16string(p, got)));
    }
    return out;
}

// The next line, which must be there.
std::u16string nextLine(vxioeFile *f) {
    char16_t *p = nullptr;
    uint64_t got = 0;
    vxStatus st = f->streamReadLine(f, &p, 0, &got);
    // A fatal assertion cannot be used in a function that returns a value. After a failure the
    // caller gets an empty string, so a null pointer is never read and the test goes on to its
    // close.
    EXPECT_EQ(st, VX_OK);
    return st == VX_OK ? std::u16string(p, got) : std::u16string();
}

// The text is passed without a line end, which the file adds. The line may stay buffered, so a
// test that next waits for an answer has to flush first.
void writeLine(vxioeFile *f, const std::string &line) {
    std::u16string t = U(line);
    EXPECT_EQ(f->streamWriteLine(f, t.data(), t.size(), nullptr), VX_OK);
}

// Each test gets its own runtime directory, so pipe names cannot meet those of another test or of
// the user's session.
class VxioePipes : public ::testing::Test {
protected:
    void SetUp() override {
        // A child left from before would otherwise be blamed on this test in TearDown. When this
        // assertion fails the test body is skipped, but TearDown still runs.
        ASSERT_EQ(childProcesses(), 0);
        ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        // Only the name is built here. The folder itself comes from the engine, or from makeFolder
        // in tests that need it sooner.
        folder = runtime / "vxioe-pipes";
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        // The count is right only after every command has been closed. A test that stops at a
        // fatal assertion before its closes may therefore fail here as well.
        EXPECT_EQ(childProcesses(), 0) << "a command outlived its pipe";
    }
    // The private folder, made ahead of the engine (for FIFOs placed in it).
    void makeFolder() {
        ::mkdir(folder.c_str(), 0700);
        // The umask can take bits from the mode given to mkdir, and the folder may exist already.
        // The chmod settles the mode at exactly 0700, which the engine insists on.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    // A python3 peer of the named-pipe tests (the system's interpreter, which
    // every user may run).
    std::string peer(const std::string &arguments) {
        // The script is written at the first call of a test and reused after that. The arguments
        // go into a shell command unquoted, so they must be plain words.
        if (!exists(scripts / "peer.py")) writeFile(scripts / "peer.py", kPeer);
        return "/usr/bin/python3 " + scripts / "peer.py" + " " + arguments;
    }

    TempDir runtime;
    TempDir scripts;
    // A pipe called "talk" lives at folder + "/talk", which is the path the peers are given.
    std::string folder;

    // The client roles try to connect 200 times with 0.05 seconds between, so they wait about 10
    // seconds for a server and then exit with 2, which fails the close of their command. This lets
    // a test start the client before the socket exists. What a peer prints is the output of its
    // command, and that is how a test learns what the peer received.
    static constexpr const char *kPeer = R"(import os, signal, socket, sys, time
path, role = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if role == 'server':
    s.bind(path)
    s.listen(1)
    c, _ = s.accept()
    f = c.makefile('rwb')
    line = f.readline()
    f.write(b'served: ' + line)
    f.flush()
    sys.exit(0)
for _ in range(200):
    try:
        s.connect(path)
        break
    except (FileNotFoundError, ConnectionRefusedError):
        time.sleep(0.05)
else:
    sys.exit(2)
if role == 'talk':
    f = s.makefile('rwb')
    f.write(b'hello from the client\n')
    f.flush()
    print(f.readline().decode().rstrip('\n'))
elif role == 'vanish':
    s.recv(1, socket.MSG_PEEK)      # the server's bytes are there, left unread
    s.sendall(b'x' * 40)            # 40 bytes of a 100-byte record
    os.kill(os.getpid(), signal.SIGKILL)
elif role == 'stranger':
    try:                            # the server may have hung up already
        s.sendall(b'stranger\n')
        data = s.recv(100)
    except (BrokenPipeError, ConnectionResetError):
        data = b''
    print('answered' if data else 'refused')
)";
};

// ---- command pipes -----------------------------------------------------------------
TEST_F(VxioePipes, CommandOutputIsReadToItsEnd) {
    Ctx ctx;
    vxStatus st;
    vxioeOpenOptions o = pipeOptions("CMDPIPE ", VXIOE_MODE_INPUT);
    // The option is cleared on purpose: the opened file must still call itself sequential, because
    // a pipe can be nothing else.
    o.sequential = 0;
    // C++ turns each double backslash into one, so the shell's printf receives \n and makes the
    // line feeds itself.
    std::u16string text = u"printf 'one\\ntwo\\n'";
    vxioeFile *f = openFile(text, o, &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_EQ(f->attributes.sequential, 1u);
    EXPECT_EQ(readLines(f), (std::vector<std::string>{"one", "two"}));
    void *record = nullptr;
    uint64_t length = 10;
    // The lines were read through the text interface and this call uses the record interface. Both
    // work on the same stream, so the end reached by one is the end for the other.
    EXPECT_EQ(f->read(f, &record, &length, nullptr, nullptr, &ctx), VXIOE_E_EOF);
    int64_t position = 0;
    // A pipe has no position to move to or ask for. Flush, in contrast, succeeds on a file that is
    // only read.
    EXPECT_EQ(f->seek(f, &position, 0, &ctx), VXIOE_E_NOTAVAIL);
    EXPECT_EQ(f->tell(f, &position, &ctx), VXIOE_E_NOTAVAIL);
    EXPECT_EQ(f->flush(f), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST_F(VxioePipes, YesClosedEarlyEndsWithoutAFailure) {
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = command("yes", VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(f, nullptr) << std::hex << st;
    // The command never ends by itself, so the limit of 3 is what stops the reading and leaves
    // output behind for the close to deal with.
    EXPECT_EQ(readLines(f, 3), (std::vector<std::string>{"y", "y", "y"}));
    // The close ends the output it stopped reading: yes dies of the broken
    // pipe, which is the close's own doing and no failure of the command.
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

// The command's input ends in every writing mode, so cat ends and the close
// does not wait for it in vain.
TEST_F(VxioePipes, CatWritesAFileInAppendAndOutputMode) {
    // A command has no old content to keep or replace, so both modes must give the same result.
    // The file is created by the shell's redirection.
    for (uint32_t mode : {VXIOE_MODE_APPEND, VXIOE_MODE_OUTPUT}) {
        SCOPED_TRACE(mode);
        TempDir d;
        Ctx ctx;
        vxStatus st;
        vxioeFile *f = command("cat > " + d / "out", mode, ctx, &st);
        ASSERT_NE(f, nullptr) << std::hex << st;
        writeLine(f, "first line");
        writeLine(f, "Grüße");
        // The close has to wait until cat has ended, because the file is compared right afterwards
        // and must be complete by then.
        EXPECT_EQ(f->close(f), VX_OK);
        EXPECT_EQ(readFile(d / "out"), "first line\r\nGrüße\r\n");  // the record layer's line end
        EXPECT_TRUE(ctx.sink.reports.empty());
    }
}

TEST_F(VxioePipes, UpdateTalksBothWays) {
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = command("read a; echo \"got $a\"; cat", VXIOE_MODE_UPDATE, ctx, &st);
    ASSERT_NE(f, nullptr) << std::hex << st;
    writeLine(f, "question");
    // The shell's read waits for this line. If it stayed in the buffer, the command and this
    // process would wait for each other.
    ASSERT_EQ(f->flush(f), VX_OK);
    // The line goes out as "question" with \r\n, and the shell's read removes only the \n. The
    // echo thus sends "got question", \r and \n, which is taken as one line end again.
    EXPECT_EQ(nextLine(f), u"got question");
    EXPECT_EQ(f->close(f), VX_OK);  // cat sees its input end
}

TEST_F(VxioePipes, NonZeroExitFailsTheCloseInEveryMode) {
    for (uint32_t mode : {VXIOE_MODE_APPEND, VXIOE_MODE_INPUT, VXIOE_MODE_OUTPUT, VXIOE_MODE_UPDATE}) {
        SCOPED_TRACE(mode);
        Ctx ctx;
        vxStatus st;
        vxioeFile *f = command("sh -c 'exit 3'", mode, ctx, &st);
        ASSERT_NE(f, nullptr) << std::hex << st;
        // Nothing is read or written, so the failure can only come from the exit status, which is
        // known once the close has waited for the command.
        EXPECT_EQ(f->close(f), VXIOE_E_SYSTEM);
        // The report carries the status and then the whole command text, as it was given to the
        // open.
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM,
                             u"the command ended with exit status 3: sh -c 'exit 3'"));
    }
}

TEST_F(VxioePipes, HundredMebibytesThroughACommand) {
    // 100 << 20 is 104857600 bytes, which makes 100 blocks of 1048576 bytes.
    const uint64_t total = 100ull << 20, block = 1 << 20;
    Ctx ctx;
    vxStatus st;
    vxioeFile *f = command("head -c " + std::to_string(total) + " /dev/zero", VXIOE_MODE_INPUT,
                           ctx, &st, VXIOE_RECFM_BINARY, block);
    ASSERT_NE(f, nullptr) << std::hex << st;
    uint64_t seen = 0, nonZero = 0;
    for (;;) {
        void *record = nullptr;
        // The length is the size wanted on the way in and the size read on the way out. It is set
        // again in each round, or one short record would shrink all later requests.
        uint64_t length = block;
        st = f->read(f, &record, &length, nullptr, nullptr, &ctx);
        if (st != VX_OK) break;
        const auto *b = static_cast<const uint8_t *>(record);
        // One byte in 4096 is tested, 256 in a full block, to keep the loop quick. The byte count
        // below is what proves that nothing was lost.
        for (uint64_t i = 0; i < length; i += 4096) nonZero += b[i] != 0;
        seen += length;
    }
    // The status is declared outside the loop so that the reason for leaving it can be checked:
    // the end of the data and not a failed read.
    EXPECT_EQ(st, VXIOE_E_EOF);
    EXPECT_EQ(seen, total);
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(f->close(f), VX_OK);

    TempDir d;
    // The other direction: wc prints its count only when its input ends, so the file holds the
    // number once the close has returned.
    vxioeFile *g = command("wc -c > " + d / "count", VXIOE_MODE_OUTPUT, ctx, &st,
                           VXIOE_RECFM_BINARY, block);
    ASSERT_NE(g, nullptr) << std::hex << st;
    std::string data(block, 'z');
    // A fatal assertion, since after one failed block the other writes would only repeat the
    // failure.
    for (uint64_t i = 0; i < total / block; ++i)
        ASSERT_EQ(g->write(g, data.data(), block, nullptr, nullptr, &ctx), VX_OK) << i;
    EXPECT_EQ(g->close(g), VX_OK);
    EXPECT_EQ(readFile(d / "count"), std::to_string(total) + "\n");
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST_F(VxioePipes, BadCommandsAndDirections) {
    {
        Ctx ctx;
        vxStatus st;
        vxioeFile *f = command("no_such_command_of_the_vxioe_tests 2>/dev/null", VXIOE_MODE_INPUT,
                               ctx, &st);
        // The open succeeds because the shell itself could be started. That the command does not
        // exist shows only in the shell's exit status 127, at the close.
        ASSERT_NE(f, nullptr) << std::hex << st;
        EXPECT_TRUE(readLines(f).empty());
        EXPECT_EQ(f->close(f), VXIOE_E_SYSTEM);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM,
                             u"the command ended with exit status 127 (command not found): "
                             u"no_such_command_of_the_vxioe_tests 2>/dev/null"));
    }
    {
        // A lone surrogate cannot reach the shell: refused, never cut short.
        Ctx ctx;
        vxStatus st;
        std::u16string text = u"echo \xD800";
        // No file comes back, so there is nothing to close, and TearDown checks that no shell was
        // left behind.
        EXPECT_EQ(openFile(text, pipeOptions("CMDPIPE ", VXIOE_MODE_INPUT), &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_BADNAME);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_BADNAME,
                             u"the command cannot be handed to the shell: " + text));
    }
    {
        // A command that stopped reading: the write fails and says so.
        Ctx ctx;
        vxStatus st;
        // The block of 1 MiB is larger than a pipe's usual buffer of 64 KiB. The write therefore
        // cannot be swallowed whole even if it starts before the command has ended.
        vxioeFile *f = command("true", VXIOE_MODE_OUTPUT, ctx, &st, VXIOE_RECFM_BINARY, 1 << 20);
        ASSERT_NE(f, nullptr) << std::hex << st;
        std::string data(1 << 20, 'a');
        EXPECT_EQ(f->write(f, data.data(), data.size(), nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"the command no longer reads its input: true"));
        ctx.sink.clear();
        // The command ended with status 0 and the lost write was already reported by the write
        // itself, so the close has nothing left to fail for.
        EXPECT_EQ(f->close(f), VX_OK);
        EXPECT_TRUE(ctx.sink.reports.empty());
    }
    {
        // Each mode has its one direction (update has both).
        Ctx ctx;
        vxStatus st;
        vxioeOpenOptions o = pipeOptions("CMDPIPE ", VXIOE_MODE_INPUT, VXIOE_RECFM_BINARY, 16,
                                         VXIOE_OPEN_CALLER_BUFFER);
        vxioeFile *in = openFile(U("echo x"), o, &st, &ctx);
        // The same options serve both files, with only the mode changed between the opens.
        o.mode = VXIOE_MODE_OUTPUT;
        vxioeFile *out = openFile(U("cat >/dev/null"), o, &st, &ctx);
        ASSERT_TRUE(in && out);
        EXPECT_EQ(in->write(in, "x", 1, nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"Bad file descriptor"));
        ctx.sink.clear();
        // The caller supplies the record's memory under VXIOE_OPEN_CALLER_BUFFER. Its 16 bytes
        // match the record length given in the options.
        char buffer[16];
        void *record = buffer;
        uint64_t length = sizeof buffer;
        EXPECT_EQ(out->read(out, &record, &length, nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"Bad file descriptor"));
        // A call in the wrong direction leaves no mark on the file: both closes still succeed.
        EXPECT_EQ(in->close(in), VX_OK);
        EXPECT_EQ(out->close(out), VX_OK);
    }
}

// ---- named pipes -----------------------------------------------------------------------
TEST_F(VxioePipes, ServerTalksWithAClientProcess) {
    Ctx ctx;
    vxStatus st;
    // The client has to be started first, because the server's open below does not return before a
    // peer has connected.
    vxioeFile *client = command(peer(folder + "/talk talk"), VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(client, nullptr) << std::hex << st;
    vxioeFile *server = openFile(U("talk"), pipeOptions("NAMEPIPE", VXIOE_MODE_UPDATE, 0, 4096,
                                                        VXIOE_OPEN_PIPE_SERVER), &st, &ctx);
    ASSERT_NE(server, nullptr) << std::hex << st;
    struct stat sb;
    // The test did not make this folder, so its mode is the engine's own choice. With lstat a
    // symbolic link in its place would show its own mode and not that of its target.
    ASSERT_EQ(::lstat(folder.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    EXPECT_EQ(nextLine(server), u"hello from the client");
    writeLine(server, "hello from the server");
    // There was no flush after the line above, so the close must also send what is still buffered.
    // The client's output below shows that it arrived.
    EXPECT_EQ(server->close(server), VX_OK);
    EXPECT_FALSE(exists(folder + "/talk"));  // the name is free again
    EXPECT_EQ(readLines(client), (std::vector<std::string>{"hello from the server"}));
    EXPECT_EQ(client->close(client), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST_F(VxioePipes, ClientWaitsForAServerProcess) {
    // The peer binds its socket by itself and would fail without the folder, which no open of the
    // engine has made yet.
    makeFolder();
    Ctx ctx;
    vxStatus st;
    // The server comes a little after the client's open began.
    vxioeFile *server = command("sleep 0.3; " + peer(folder + "/late server"), VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(server, nullptr) << std::hex << st;
    vxioeFile *f = openFile(U("\\\\.\\pipe\\late"), pipeOptions("NAMEPIPE", VXIOE_MODE_UPDATE), &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    writeLine(f, "ping");
    ASSERT_EQ(f->flush(f), VX_OK);
    // The peer answers one line and exits, which ends the stream, so readLines returns without a
    // limit.
    EXPECT_EQ(readLines(f), (std::vector<std::string>{"served: ping"}));
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(server->close(server), VX_OK);
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST_F(VxioePipes, OneServerPerNameAndDeadServersAreReplaced) {
    makeFolder();
    const std::string path = folder + "/busy";
    {
        // A socket left behind by a server that is gone.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path has to fit into sun_path, which holds 108 bytes on Linux including the final
        // zero.
        std::strcpy(a.sun_path, path.c_str());
        // Closing a bound Unix socket does not remove its file. The path stays, and connecting to
        // it is refused because nobody listens.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ::close(s);
    }
    // Each side has its own context: the first server's open runs on another thread, and the
    // reports of one open must not be mistaken for those of another.
    Ctx first, second, client;
    // The server's open waits for a client and the client's open waits for a server, so one of
    // them needs its own thread. The lambda has its own status because the outer one is written by
    // this thread meanwhile.
    auto serving = std::async(std::launch::async, [&] {
        vxStatus st;
        return openFile(U("busy"), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT, 0, 4096, VXIOE_OPEN_PIPE_SERVER),
                        &st, &first);
    });
    // The client is refused by the dead socket until the server has replaced
    // it, and tries again meanwhile.
    vxStatus st;
    vxioeFile *c = openFile(U("busy"), pipeOptions("NAMEPIPE", VXIOE_MODE_OUTPUT), &st, &client);
    ASSERT_NE(c, nullptr) << std::hex << st;
    // Only after the client's open may this thread wait for the server. The other way round the
    // server would wait for a client that never comes.
    vxioeFile *server = serving.get();
    ASSERT_NE(server, nullptr);
    // The first server is alive, so its socket must not be taken for a dead one, although it
    // already has its client.
    EXPECT_EQ(openFile(U("busy"), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT, 0, 4096, VXIOE_OPEN_PIPE_SERVER),
                       &st, &second), nullptr);
    EXPECT_EQ(st, VXIOE_E_SYSTEM);
    EXPECT_TRUE(reported(second.sink, VXIOE_E_SYSTEM, u"Address already in use: busy"));
    writeLine(c, "to the first server");
    // One thread plays both ends here. The short line fits into the socket's buffer, and the close
    // gives the reader its end.
    EXPECT_EQ(c->close(c), VX_OK);
    EXPECT_EQ(readLines(server), (std::vector<std::string>{"to the first server"}));
    EXPECT_EQ(server->close(server), VX_OK);
    // Replacing the dead socket is done silently, without even a note.
    EXPECT_TRUE(first.sink.reports.empty());
}

TEST_F(VxioePipes, ClientWithoutServerGivesUpWithTheSystemText) {
    Ctx ctx;
    vxStatus st;
    EXPECT_EQ(openFile(U("nobody-here"), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT), &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_SYSTEM);
    // The text ends in the name as the caller gave it, not in the path inside the folder.
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"No such file or directory: nobody-here"));
}

TEST_F(VxioePipes, BadPipeNamesAndFolders) {
    for (const char *name : {"a/b", "../up", "..", ".", "x..y", "back\\slash", "\\\\.\\pipe\\..\\up",
                             "\\\\.\\pipe\\"}) {
        SCOPED_TRACE(name);
        Ctx ctx;
        vxStatus st;
        EXPECT_EQ(openFile(U(name), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT, 0, 4096,
                                                VXIOE_OPEN_PIPE_SERVER), &st, &ctx), nullptr);
        EXPECT_EQ(st, VXIOE_E_BADNAME);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_BADNAME, U(name)));
    }
    // From the folder, "../up" would lead to this path. The opens above are server opens, which
    // create a socket, so an escape would leave a file here.
    EXPECT_FALSE(exists(runtime / "up"));
    Ctx ctx;
    vxStatus st;
    // 120 characters are more than the 108 bytes of a socket address, so the name is too long
    // whatever the folder is.
    EXPECT_EQ(openFile(U(std::string(120, 'n')), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT), &st, &ctx),
              nullptr);
    EXPECT_EQ(st, VXIOE_E_TOOLONG);

    // A folder that others may enter is not used.
    makeFolder();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // The context was used by the open before, whose reports must not count for this one.
    ctx.sink.clear();
    EXPECT_EQ(openFile(U("p"), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT), &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_ACCESS);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_ACCESS, U("the folder of the pipes is not private: " + folder)));
}

TEST_F(VxioePipes, ServerDropsAPeerOfAnotherUser) {
    if (geteuid() != 0 || !exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run a peer as user 65534";
    TempDir open;
    const std::string socketPath = folder + "/guarded", link = open / "door";
    // The folder keeps strangers out; here a hard link in a public folder and
    // an open mode let one reach the socket, so the user check must stop it.
    std::string script = "for i in $(seq 200); do [ -S " + socketPath + " ] && break; sleep 0.05; done; "
                         "ln " + socketPath + " " + link + " && chmod 0666 " + link + " && "
                         "setpriv --reuid=65534 --regid=65534 --clear-groups " + peer(link + " stranger") +
                         "; " + peer(socketPath + " talk");
    Ctx ctx;
    vxStatus st;
    // The commands go into a file, so the pipe's command is one short line and the script needs no
    // further quoting.
    writeFile(scripts / "peers.sh", script);
    vxioeFile *peers = command("sh " + scripts / "peers.sh", VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(peers, nullptr) << std::hex << st;
    vxioeFile *server = openFile(U("guarded"), pipeOptions("NAMEPIPE", VXIOE_MODE_UPDATE, 0, 4096,
                                                           VXIOE_OPEN_PIPE_SERVER), &st, &ctx);
    ASSERT_NE(server, nullptr) << std::hex << st;
    // The open has returned only for the second peer, and the refused one must have left exactly
    // one report. The assertion is fatal because the first element is used next.
    ASSERT_EQ(ctx.sink.reports.size(), 1u);
    EXPECT_EQ(ctx.sink.reports[0].severity, VX_SEV_NOTE);
    EXPECT_EQ(ctx.sink.reports[0].code, VXIOE_E_ACCESS);
    EXPECT_EQ(ctx.sink.reports[0].insert, u"the peer runs as user 65534: guarded");
    EXPECT_EQ(nextLine(server), u"hello from the client");  // not the stranger's line
    writeLine(server, "only for you");
    EXPECT_EQ(server->close(server), VX_OK);
    // The peers run one after the other, so their output has a fixed order: the stranger got no
    // data, then the client printed the server's line.
    EXPECT_EQ(readLines(peers), (std::vector<std::string>{"refused", "only for you"}));
    EXPECT_EQ(peers->close(peers), VX_OK);
}

TEST_F(VxioePipes, ClientVanishingMidRecordIsReported) {
    Ctx ctx;
    vxStatus st;
    // With exec, python takes the place of the shell, so the signal strikes the command's own
    // process. The status 137 expected at the end is 128 plus 9, the number of SIGKILL.
    const std::string vanishing = "exec " + peer(folder + "/vanish vanish");
    vxioeFile *client = command(vanishing, VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(client, nullptr) << std::hex << st;
    vxioeFile *server = openFile(U("vanish"), pipeOptions("NAMEPIPE", VXIOE_MODE_UPDATE, VXIOE_RECFM_BINARY,
                                                          100, VXIOE_OPEN_PIPE_SERVER | VXIOE_OPEN_REPORT_SHORT),
                                 &st, &ctx);
    ASSERT_NE(server, nullptr) << std::hex << st;
    ASSERT_EQ(server->write(server, "ping", 4, nullptr, nullptr, &ctx), VX_OK);
    // The client peeks for a first byte before it sends anything, so the ping must really leave
    // the buffer here.
    ASSERT_EQ(server->flush(server), VX_OK);
    // The client sends 40 bytes of the record and is killed with the ping unread.
    void *record = nullptr;
    uint64_t length = 100;
    // On Linux a Unix socket that is closed with unread data resets its peer. The record has 40 of
    // its 100 bytes by then, so the read fails, but those bytes are kept.
    EXPECT_EQ(server->read(server, &record, &length, nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, u"Connection reset by peer: vanish"));
    length = 100;
    // The kept bytes come out now as a short record, a status asked for by
    // VXIOE_OPEN_REPORT_SHORT. The length falls from 100 to 40, and the read after this one finds
    // the end.
    EXPECT_EQ(server->read(server, &record, &length, nullptr, nullptr, &ctx), VXIOE_E_SHORT);
    EXPECT_EQ(std::string(static_cast<char *>(record), length), std::string(40, 'x'));
    length = 100;
    EXPECT_EQ(server->read(server, &record, &length, nullptr, nullptr, &ctx), VXIOE_E_EOF);
    ctx.sink.clear();
    // Four bytes do not fill a record buffer of 100, so the write only stores them, and the broken
    // connection shows at the flush.
    EXPECT_EQ(server->write(server, "more", 4, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(server->flush(server), VXIOE_E_SYSTEM);  // nobody there, and nobody reconnected
    EXPECT_EQ(server->close(server), VXIOE_E_SYSTEM);    // the bytes still could not go out
    EXPECT_EQ(client->close(client), VXIOE_E_SYSTEM);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM,
                         U("the command ended with exit status 137: " + vanishing)));
}

TEST_F(VxioePipes, FifoIsOpenedOneWayByMode) {
    makeFolder();
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Ctx ctx;
    vxStatus st;
    // A writer process, then this one reading.
    vxioeFile *writer = command("printf 'through the fifo\\n' > " + fifo, VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(writer, nullptr);
    vxioeFile *in = openFile(U("fifo"), pipeOptions("NAMEPIPE", VXIOE_MODE_INPUT), &st, &ctx);
    ASSERT_NE(in, nullptr) << std::hex << st;
    EXPECT_EQ(readLines(in), (std::vector<std::string>{"through the fifo"}));
    EXPECT_EQ(in->close(in), VX_OK);
    EXPECT_EQ(writer->close(writer), VX_OK);

    // A reader process, then this one writing.
    vxioeFile *reader = command("cat " + fifo, VXIOE_MODE_INPUT, ctx, &st);
    ASSERT_NE(reader, nullptr);
    vxioeFile *out = openFile(U("fifo"), pipeOptions("NAMEPIPE", VXIOE_MODE_OUTPUT), &st, &ctx);
    ASSERT_NE(out, nullptr) << std::hex << st;
    writeLine(out, "back again");
    // The reader sees its end only when the last writer has closed the FIFO, so this close has to
    // come before readLines.
    EXPECT_EQ(out->close(out), VX_OK);
    EXPECT_EQ(readLines(reader), (std::vector<std::string>{"back again"}));
    EXPECT_EQ(reader->close(reader), VX_OK);
    // Checked before the next open, which puts a report into the same context.
    EXPECT_TRUE(ctx.sink.reports.empty());

    // Update needs both ways, which a FIFO has not.
    EXPECT_EQ(openFile(U("fifo"), pipeOptions("NAMEPIPE", VXIOE_MODE_UPDATE), &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTAVAIL);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTAVAIL, u"fifo"));
}

}  // namespace
