// The host's statement scanner and table-driven parser.  Pure code over a
// step's text and a module's parse control: no kernel, no host interface, so
// tests and the fuzzer run it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vxhost.h"

namespace vxhost {

// Limits: a quoted string or a name holds at most kMaxValue bytes; a step at
// most kMaxTokens tokens and kMaxStatements statements.
constexpr size_t kMaxValue = 32767;
constexpr size_t kMaxTokens = 1000000;
constexpr size_t kMaxStatements = 100000;

enum class Severity { Error, Note, Trace };

// Where the parser puts what it makes and says.
class ParseSink {
public:
    virtual ~ParseSink() = default;
    // Zero-filled memory that lives until the end of the step; none when the
    // step's memory is used up.
    virtual void *allocate(size_t size) = 0;
    virtual void say(Severity severity, const std::string &line) = 0;
};

struct Token {
    uint16_t code = 0;        // 0: a scanner error (already reported)
    uint8_t flags = 0;        // the token's BKT_TOKEN_* flags
    uint32_t begin = 0, end = 0;  // bytes of the source text
    int line = 0, column = 0;
    std::string value;        // a quoted string's text (quotes undone) or the name
};

// Splits text into tokens; errors (an unterminated string or comment, a
// character that starts no token, a value too long) are said on sink and
// give a token of code 0.  firstLine numbers the text's first line.
std::vector<Token> scan(const bktParseControl &control, std::string_view text, int firstLine,
                        ParseSink &sink);

// True when the statement tables of control are usable by parseStep (counts
// and indexes in range); the host checks a module's control before parsing.
bool validControl(const bktParseControl &control);

// Parses every statement of text, links the statement nodes into state and
// counts the errors in state->errorCount (recovery at the next ";").  mode:
// 1 traces the semantic actions, 2 the syntax, 3 both.  Returns the errors.
int parseStep(const bktParseControl &control, std::string_view text, int firstLine, int mode,
              bktProcState *state, ParseSink &sink);

// An S3 path text with the secret of its credentials ("id:secret@...")
// replaced by "********"; other texts unchanged.
std::string maskPathSecret(std::string_view text);

// The text with the values of secret options (SECRET, SESSION, KEY, HEXKEY)
// replaced by "********", line ends kept, and the secrets of S3 paths in
// quoted strings masked, for echoing a step.
std::string maskSecrets(const bktParseControl &control, std::string_view text);

}  // namespace vxhost
