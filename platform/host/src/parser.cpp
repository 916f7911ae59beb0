// Scanner and LL(1) parser over a module's parse control (see vxhost.h for
// the table encoding).
#include "parser.h"

#include <cstring>

namespace vxhost {
namespace {

// Turns a step's text into a linked list of statement nodes and makes a masked copy of the text
// for echoing. scan builds the whole token list first; parseStep cuts it at each ";" and gives a
// piece free of scanner errors to its own StatementParser, which expands the grammar tables on a
// stack and fills a node as it meets actions. The link to write next passes from one successful
// parse to the following one, so nodes keep source order. Messages, traces and node memory go
// through the ParseSink; masking scans with a sink that drops everything.
class NullSink final : public ParseSink {
public:
    void *allocate(size_t) override { return nullptr; }
    void say(Severity, const std::string &) override {}
};

// The index leads to a length byte with the characters behind it: the bytes 3, 'K', 'E', 'Y' give
// "KEY". The view points into the table and has no closing zero to rely on.
std::string_view tokenText(const bktParseControl &c, unsigned symbol) {
    const uint8_t *t = c.tokenTexts + c.tokenTextIndex[symbol];
    return {reinterpret_cast<const char *>(t + 1), t[0]};
}

// The names lie one behind the other without an index, so this steps over k of them, each 1 +
// length bytes long. k must be below nonterminalCount.
std::string_view nonterminalName(const bktParseControl &c, unsigned k) {
    const uint8_t *t = c.nonterminalNames;
    for (unsigned i = 0; i < k; ++i) t += 1 + t[0];
    return {reinterpret_cast<const char *>(t + 1), t[0]};
}

// ASCII letters only, so the result does not depend on the locale.
char upper(char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; }

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool nameStart(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
}
bool nameChar(char ch) { return nameStart(ch) || (ch >= '0' && ch <= '9'); }
bool digit(char ch) { return ch >= '0' && ch <= '9'; }

// What a token looks like in a message: keywords and "=" by their text, the
// classes by their kind.  Names and strings are never shown (they may be
// secrets).
std::string describeToken(const bktParseControl &c, unsigned code) {
    switch (code) {
    case BKT_TOKEN_ENDJB: return "\";\"";
    case BKT_TOKEN_NAMEX: return "a name";
    case BKT_TOKEN_QS: return "a quoted string";
    case BKT_TOKEN_INT: return "a number";
    case BKT_TOKEN_END: return "the end of the step";
    // Shown in the table's spelling, not as it was typed.
    default: return std::string(tokenText(c, code));
    }
}

std::string where(const Token &t) {
    return "line " + std::to_string(t.line) + " column " + std::to_string(t.column);
}

// The scanner proper.  Positions count bytes; columns from 1.
class Scanner {
public:
    // Only references and a view are kept, so control, text and sink must outlive the scanner.
    // firstLine shifts line numbers; offsets still start at 0.
    Scanner(const bktParseControl &c, std::string_view text, int firstLine, ParseSink &sink)
        : c_(c), text_(text), line_(firstLine), sink_(sink) {}

    // Each round notes where the token begins before anything moves pos_, then one branch sets the
    // code and moves past the token. A bad token gets code 0 and scanning goes on, so one run can
    // report several errors.
    std::vector<Token> run() {
        std::vector<Token> out;
        while (skipBlanksAndComments()) {
            // Tested only when another token is really there, so a step of exactly kMaxTokens
            // tokens passes.
            if (out.size() >= kMaxTokens) {
                sink_.say(Severity::Error, "ERROR: line " + std::to_string(line_) +
                                               ": the step has more than " +
                                               std::to_string(kMaxTokens) + " tokens.");
                errorAtEnd_ = true;
                break;
            }
            Token t;
            t.begin = uint32_t(pos_);
            t.line = line_;
            t.column = int(pos_ - lineStart_) + 1;
            const char ch = text_[pos_];
            if (ch == ';') {
                t.code = BKT_TOKEN_ENDJB;
                ++pos_;
            } else if (ch == '=') {
                t.code = BKT_TOKEN_EQUALS;
                ++pos_;
            } else if (ch == '\'' || ch == '"') {
                quoted(t, ch);
            } else if (nameStart(ch)) {
                name(t);
            } else if (digit(ch)) {
                while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
                // The digits stay text, so no value can overflow here. 12AB gives the number 12
                // and then the name AB.
                t.code = BKT_TOKEN_INT;
                t.value.assign(text_.substr(t.begin, pos_ - t.begin));
            } else {
                sink_.say(Severity::Error, "ERROR: " + where(t) +
                                               ": a character that begins no token.");
                // Step over the byte, or the loop would meet it again without end.
                ++pos_;
                t.code = 0;
            }
            t.end = uint32_t(pos_);
            // An error token keeps flags 0 and so never counts as a keyword or a secret option.
            if (t.code) t.flags = c_.tokenFlags[t.code];
            out.push_back(std::move(t));
        }
        return out;
    }

private:
    // at is the offset of the line end itself: with one at offset 9 the next line starts at 10,
    // and a token at offset 12 is in column 3. Comments and quoted strings must report their line
    // ends here too, or later positions would be wrong.
    void newLineAt(size_t at) {
        ++line_;
        lineStart_ = at + 1;
    }

    // False at the end of the text.
    bool skipBlanksAndComments() {
        while (pos_ < text_.size()) {
            const char ch = text_[pos_];
            if (ch == '\n') {
                newLineAt(pos_);
                ++pos_;
            } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v') {
                ++pos_;
            } else if (ch == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                // Kept because line_ moves on inside the comment, while the message points to its
                // opening.
                const int line = line_;
                const int column = int(pos_ - lineStart_) + 1;
                pos_ += 2;
                bool closed = false;
                while (pos_ < text_.size()) {
                    if (text_[pos_] == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                        pos_ += 2;
                        closed = true;
                        break;
                    }
                    if (text_[pos_] == '\n') newLineAt(pos_);
                    ++pos_;
                }
                if (!closed) {
                    sink_.say(Severity::Error, "ERROR: line " + std::to_string(line) +
                                                   " column " + std::to_string(column) +
                                                   ": a comment that is never closed.");
                    errorAtEnd_ = true;
                }
            } else {
                return true;
            }
        }
        return false;
    }

    // Called with pos_ on the opening quote. Two such quotes in a row stand for one, so 'it''s'
    // gives it's; the other kind of quote is an ordinary byte. A full value does not stop the
    // search for the closing quote, or the rest of the string would be read as tokens. After an
    // error the value is empty, but begin and end still cover the source, which maskSecrets relies
    // on.
    void quoted(Token &t, char quote) {
        ++pos_;
        bool closed = false, tooLong = false;
        while (pos_ < text_.size()) {
            const char ch = text_[pos_];
            if (ch == quote) {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) {
                    pos_ += 2;
                    if (t.value.size() < kMaxValue) t.value.push_back(quote);
                    else tooLong = true;
                    continue;
                }
                ++pos_;
                closed = true;
                break;
            }
            if (ch == '\n') newLineAt(pos_);
            // 32767 bytes are accepted; the next one is dropped and sets tooLong.
            if (t.value.size() < kMaxValue) t.value.push_back(ch);
            else tooLong = true;
            ++pos_;
        }
        t.code = BKT_TOKEN_QS;
        if (!closed) {
            sink_.say(Severity::Error, "ERROR: " + where(t) +
                                           ": a quoted string that is never closed.");
            t.code = 0;
        } else if (tooLong) {
            sink_.say(Severity::Error, "ERROR: " + where(t) + ": a quoted string longer than " +
                                           std::to_string(kMaxValue) + " bytes.");
            t.code = 0;
        }
        if (!t.code) t.value.clear();
    }

    // Looks the word up among the keywords without regard to case. The value keeps the word as
    // written even for a keyword, because the parser may take that keyword as a name and then
    // stores this spelling.
    void name(Token &t) {
        while (pos_ < text_.size() && nameChar(text_[pos_])) ++pos_;
        const std::string_view word = text_.substr(t.begin, pos_ - t.begin);
        if (word.size() > kMaxValue) {
            sink_.say(Severity::Error, "ERROR: " + where(t) + ": a name longer than " +
                                           std::to_string(kMaxValue) + " bytes.");
            t.code = 0;
            return;
        }
        t.value.assign(word);
        t.code = BKT_TOKEN_NAMEX;
        // s is a symbol number: it selects the flags and the text, and tokenCodes turns it into
        // the code the grammar works with. 0 is left out, as code 0 marks an error.
        for (unsigned s = 1; s < BKT_TOKEN_END; ++s) {
            if ((c_.tokenFlags[s] & BKT_TOKEN_KEYWORD) && sameNoCase(word, tokenText(c_, s))) {
                t.code = c_.tokenCodes[s];
                break;
            }
        }
    }

    const bktParseControl &c_;
    std::string_view text_;
    size_t pos_ = 0, lineStart_ = 0;
    int line_;
    ParseSink &sink_;

public:
    // Set by an error that has no token of its own to carry it: an unclosed comment or too many
    // tokens.
    bool errorAtEnd_ = false;
};

// The parse of one statement: tokens [first, last) then ";" when the
// statement had one, then the end token.
class StatementParser {
public:
    // tail is the link that will receive the finished node: the head of the list or the next field
    // of its last node.
    StatementParser(const bktParseControl &c, int mode, ParseSink &sink, bktStatementNode **tail)
        : c_(c), mode_(mode), sink_(sink), tail_(tail) {}

    // False after an error (said on the sink).
    bool run(const Token *tokens, size_t count, const Token &endToken) {
        tokens_ = tokens;
        count_ = count;
        end_ = &endToken;
        // The stack holds what is still to be matched. Negative entries are actions, those below
        // BKT_FIRST_NONTERMINAL tokens, the rest nonterminals, of which the first is the start
        // symbol. An action waits among the symbols, so it runs once everything before it in its
        // body is matched.
        std::vector<int> stack = {BKT_FIRST_NONTERMINAL};
        size_t at = 0;
        while (!stack.empty()) {
            // Expanding a nonterminal uses up no token, so the token count alone does not bound
            // the stack.
            if (stack.size() > 4096) return fail(current(at), "the statement nests too deeply");
            const int x = stack.back();
            stack.pop_back();
            const Token &t = current(at);
            if (x < 0) {
                // act fails for lack of memory only, so one fixed text is enough.
                if (!act(-x)) return fail(t, "the step's memory is used up");
            } else if (x < BKT_FIRST_NONTERMINAL) {
                if (!matches(x, t)) return expected(t, std::string(describeToken(c_, x)));
                consume(t);
                ++at;
            } else {
                const unsigned k = unsigned(x - BKT_FIRST_NONTERMINAL);
                int production = predict(k, t.code);
                // The keyword's own production wins; only when there is none is the keyword tried
                // as a name.
                if (production < 0 && (t.flags & BKT_TOKEN_KEYWORD))
                    production = predict(k, BKT_TOKEN_NAMEX);
                if (production < 0) return expected(t, expectedOf(k));
                if (mode_ & 2) traceProduction(unsigned(production));
                // body[0] is the length and the symbols follow last to first. A B C is stored as
                // 3, C, B, A, so pushing in stored order leaves A on top to be matched first.
                const int16_t *body = c_.bodies + c_.bodyIndex[production];
                for (int i = 1; i <= body[0]; ++i) stack.push_back(body[i]);
            }
        }
        return true;
    }

private:
    // Beyond the last token this gives the end token however often it is asked, so the array is
    // not overrun.
    const Token &current(size_t at) const { return at < count_ ? tokens_[at] : *end_; }

    // Must agree with the keyword fallback in run: a keyword also passes where a name is wanted.
    bool matches(int terminal, const Token &t) const {
        if (t.code == terminal) return true;
        return terminal == BKT_TOKEN_NAMEX && (t.flags & BKT_TOKEN_KEYWORD);
    }

    // Row k runs from predictRow[k] up to but not including predictRow[k + 1]; with 4 and 7 it is
    // the entries 4, 5 and 6. -1 says that no production fits the token.
    int predict(unsigned k, unsigned code) const {
        for (unsigned e = c_.predictRow[k]; e < c_.predictRow[k + 1]; ++e)
            if (c_.predictToken[e] == code) return c_.predictProduction[e];
        return -1;
    }

    // A nonterminal marked in nonterminalDescribe is called by its name. For the others the tokens
    // of the row are listed, three of them as "a, b or c"; an empty row falls back to the name.
    std::string expectedOf(unsigned k) const {
        if (c_.nonterminalDescribe[k]) return std::string(nonterminalName(c_, k));
        std::string list;
        const unsigned first = c_.predictRow[k], last = c_.predictRow[k + 1];
        for (unsigned e = first; e < last; ++e) {
            if (!list.empty()) list += e + 1 == last ? " or " : ", ";
            list += describeToken(c_, c_.predictToken[e]);
        }
        return list.empty() ? std::string(nonterminalName(c_, k)) : list;
    }

    bool expected(const Token &t, const std::string &what) {
        return fail(t, "found " + describeToken(c_, t.code) + ", expecting " + what);
    }

    // The result is false in every case, so callers can return it directly.
    bool fail(const Token &t, const std::string &why) {
        sink_.say(Severity::Error, "ERROR: " + where(t) + ": " + why + ".");
        return false;
    }

    // A secret option's value is never shown: the token after an option
    // flagged secret (and after its "=") is masked in traces.
    std::string shown(const Token &t) const {
        // Only these two codes show text from the step, and path credentials in it are masked even
        // when no secret option precedes it.
        if (t.code == BKT_TOKEN_QS || t.code == BKT_TOKEN_NAMEX)
            return secretNext_ ? std::string("'********'") : "'" + maskPathSecret(t.value) + "'";
        return describeToken(c_, t.code);
    }

    // Carries out what earlier actions asked for: the first token after a start gives the node its
    // keyword, and the token after a slot action gives the value. One token can do both. The
    // secret state changes last, because the traces of this token depend on what came before it.
    void consume(const Token &t) {
        if (mode_ & 2) sink_.say(Severity::Trace, "SYN: token " + shown(t));
        if (startPending_ && node_) {
            const std::string_view word = t.code == BKT_TOKEN_NAMEX
                                              ? std::string_view(t.value)
                                              : tokenText(c_, t.code);
            // Filled with blanks and cut to the size of the field; no closing zero is written.
            std::memset(node_->keyword, ' ', sizeof node_->keyword);
            std::memcpy(node_->keyword, word.data(),
                        word.size() < sizeof node_->keyword ? word.size()
                                                            : sizeof node_->keyword);
            startPending_ = false;
            if (mode_ & 1)
                sink_.say(Severity::Trace, "SEM: statement " +
                                               std::string(word.substr(0, sizeof node_->keyword)));
        }
        if (slotPending_ >= 0 && node_) {
            // Strings, names and keywords as written.
            std::string_view v = t.code == BKT_TOKEN_QS || !t.value.empty()
                                     ? std::string_view(t.value)
                                     : tokenText(c_, t.code);
            bktValueSlot &s = node_->values[slotPending_];
            // The extra byte gives the copy a closing zero, since allocate returns zero-filled
            // memory. An empty string takes no memory: its slot has kind text, length 0 and a null
            // pointer, so the kind must be read to tell that a value was given.
            char *copy = v.empty() ? nullptr : static_cast<char *>(sink_.allocate(v.size() + 1));
            if (!v.empty() && !copy) {
                // There is no result to return here, so the failure is kept until the next action
                // reports it.
                memoryOut_ = true;
            } else {
                if (copy) std::memcpy(copy, v.data(), v.size());
                s.kind = BKT_VALUE_TEXT;
                s.length = uint32_t(v.size());
                s.text = copy;
            }
            if (mode_ & 1)
                sink_.say(Severity::Trace,
                          "SEM: slot " + std::to_string(slotPending_) + " = " + shown(t));
            slotPending_ = -1;
        }
        // In SECRET = 'x' the option sets the state, "=" leaves it alone, and 'x' clears it after
        // having been shown masked.
        if (t.flags & BKT_TOKEN_SECRET) secretNext_ = true;
        else if (t.code != BKT_TOKEN_EQUALS) secretNext_ = false;
    }

    // Actions mostly prepare state that consume fills from the next token. A node joins the list
    // only at the end action, so a statement that fails before it leaves nothing there.
    bool act(int a) {
        if (memoryOut_) return false;
        const uint8_t kind = c_.actionKinds[a];
        const int16_t *args = c_.actionArgs + c_.actionArgIndex[a];
        switch (kind) {
        case BKT_ACTION_PROCEDURE:
        case BKT_ACTION_START:
            node_ = static_cast<bktStatementNode *>(sink_.allocate(sizeof(bktStatementNode)));
            if (!node_) return false;
            startPending_ = true;
            break;
        case BKT_ACTION_END:
            if (node_) {
                *tail_ = node_;
                // The next node goes behind this one. The list ends properly because next is null
                // in the zero-filled memory.
                tail_ = &node_->next;
                if (mode_ & 1) sink_.say(Severity::Trace, "SEM: end of statement");
            }
            node_ = nullptr;
            break;
        case BKT_ACTION_FLAG:
            if (node_ && args[1] >= 0 && args[1] < 8) {
                // Flag 0 is the highest bit, so args[1] = 2 sets 0x20. The range test keeps the
                // bit within the byte.
                node_->flags |= uint8_t(0x80u >> args[1]);
                if (mode_ & 1)
                    sink_.say(Severity::Trace, "SEM: flag " + std::to_string(args[1]));
            }
            break;
        case BKT_ACTION_SLOT:
            // The next token consumed becomes the value, so the action must stand directly before
            // that token in the body.
            if (args[1] >= 0 && args[1] < BKT_VALUE_SLOTS) slotPending_ = args[1];
            break;
        default:
            break;
        }
        return true;
    }

    // Counts down because bodies are stored last to first, which gives reading order; actions are
    // left out.
    void traceProduction(unsigned p) {
        const unsigned lhs = c_.leftSide[p] - BKT_FIRST_NONTERMINAL;
        std::string line = "SYN: " + std::string(nonterminalName(c_, lhs)) + " ->";
        const int16_t *body = c_.bodies + c_.bodyIndex[p];
        if (body[0] == 0) line += " (nothing)";
        for (int i = body[0]; i >= 1; --i) {
            const int s = body[i];
            if (s < 0) continue;
            line += " ";
            line += s < BKT_FIRST_NONTERMINAL
                        ? describeToken(c_, unsigned(s))
                        : "<" + std::string(nonterminalName(c_, unsigned(s) - 80)) + ">";
        }
        sink_.say(Severity::Trace, line);
    }

    const bktParseControl &c_;
    int mode_;
    ParseSink &sink_;
    bktStatementNode **tail_;
    const Token *tokens_ = nullptr;
    size_t count_ = 0;
    const Token *end_ = nullptr;
    bktStatementNode *node_ = nullptr;
    bool startPending_ = false;
    int slotPending_ = -1;
    bool secretNext_ = false;
    bool memoryOut_ = false;

public:
    // After a successful run this is the link for the next statement's node.
    bktStatementNode **tail() const { return tail_; }
};

}  // namespace

std::vector<Token> scan(const bktParseControl &c, std::string_view text, int firstLine,
                        ParseSink &sink) {
    Scanner s(c, text, firstLine, sink);
    std::vector<Token> tokens = s.run();
    // The added token makes parseStep count an error for the text's last piece, even if the tokens
    // before it are good or there are none.
    if (s.errorAtEnd_) {
        Token t;
        t.code = 0;
        t.begin = t.end = uint32_t(text.size());
        tokens.push_back(t);
    }
    return tokens;
}

// The pointers are tested before anything is read through them. predictRow needs one entry more
// than there are nonterminals, because a row ends where the next begins, and that last entry must
// equal predictCount.
bool validControl(const bktParseControl &c) {
    if (c.version != 1 || c.symbolCount != 80 || c.tokenCount != 79) return false;
    const void *tables[] = {c.bodies,       c.bodyIndex,      c.leftSide,     c.predictRow,
                            c.predictToken, c.predictProduction, c.nonterminalNames,
                            c.actionKinds,  c.actionArgIndex, c.actionArgs,   c.tokenTexts,
                            c.tokenTextIndex, c.tokenCodes,   c.tokenFlags,
                            c.nonterminalDescribe};
    for (const void *t : tables)
        if (!t) return false;
    if (c.nonterminalCount == 0 || c.productionCount == 0) return false;
    if (c.predictRow[c.nonterminalCount] != c.predictCount) return false;
    for (unsigned e = 0; e < c.predictCount; ++e)
        if (c.predictProduction[e] >= c.productionCount || c.predictToken[e] > BKT_TOKEN_END)
            return false;
    for (unsigned p = 0; p < c.productionCount; ++p) {
        const int16_t *body = c.bodies + c.bodyIndex[p];
        for (int i = 1; i <= body[0]; ++i) {
            const int s = body[i];
            // Action numbers run up to and including actionCount: -3 is action 3 and needs a count
            // of at least 3.
            if (s < 0 ? -s > c.actionCount
                      : s >= BKT_FIRST_NONTERMINAL + c.nonterminalCount)
                return false;
        }
    }
    for (unsigned s = 0; s <= BKT_TOKEN_END; ++s)
        if (c.tokenCodes[s] > BKT_TOKEN_END) return false;
    return true;
}

int parseStep(const bktParseControl &c, std::string_view text, int firstLine, int mode,
              bktProcState *state, ParseSink &sink) {
    std::vector<Token> tokens = scan(c, text, firstLine, sink);
    int errors = 0;
    // New nodes go behind those state already holds.
    bktStatementNode **tail = &state->statements;
    while (*tail) tail = &(*tail)->next;
    size_t first = 0, statements = 0;
    while (first < tokens.size()) {
        size_t last = first;
        bool scanError = false;
        // One bad token rejects the whole statement; parsing resumes after its ";".
        while (last < tokens.size() && tokens[last].code != BKT_TOKEN_ENDJB) {
            if (tokens[last].code == 0) scanError = true;
            ++last;
        }
        const bool hasEnd = last < tokens.size();
        if (++statements > kMaxStatements) {
            sink.say(Severity::Error, "ERROR: the step has more than " +
                                          std::to_string(kMaxStatements) + " statements.");
            ++errors;
            break;
        }
        if (scanError) {
            ++errors;  // already said by the scanner
        } else {
            Token end;
            end.code = BKT_TOKEN_END;
            // The end token stands right behind the last real one, so that messages about
            // something left out point there: a last token of 3 bytes in column 5 puts it in
            // column 8. A lone ";" has nothing before it and lends its own position.
            const Token &lastToken = last > first ? tokens[last - 1] : tokens[first];
            end.line = lastToken.line;
            end.column = lastToken.column + int(lastToken.end - lastToken.begin);
            StatementParser p(c, mode, sink, tail);
            // After a failure tail stays put, and the next good statement is linked at that place.
            if (p.run(tokens.data() + first, (hasEnd ? last + 1 : last) - first, end))
                tail = p.tail();
            else
                ++errors;
        }
        first = hasEnd ? last + 1 : last;
    }
    // Added up as int and held at 32767, the most errorCount can store: 32760 and 10 more give
    // 32767. The returned count covers this call alone and is not held back.
    const int total = int(state->errorCount) + errors;
    state->errorCount = int16_t(total > 32767 ? 32767 : total);
    return errors;
}

// Works from tokens, not from parsed statements, so a step with syntax errors is masked too. The
// first pass replaces option values, the second the secrets inside path strings.
std::string maskSecrets(const bktParseControl &c, std::string_view text) {
    NullSink quiet;
    const std::vector<Token> tokens = scan(c, text, 1, quiet);
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!(tokens[i].flags & BKT_TOKEN_SECRET)) continue;
        size_t v = i + 1;
        // The "=" may be missing; the value is then the token right after the option.
        if (v < tokens.size() && tokens[v].code == BKT_TOKEN_EQUALS) ++v;
        if (v >= tokens.size()) break;
        const Token &value = tokens[v];
        // A value that is a quoted string (closed or not) or a name: what
        // follows an unclosed quote is the rest of the text.
        const bool quote = value.begin < text.size() &&
                           (text[value.begin] == '\'' || text[value.begin] == '"');
        if (!quote && value.code != BKT_TOKEN_NAMEX && value.code != BKT_TOKEN_INT) continue;
        const size_t from = quote ? value.begin + 1 : value.begin;
        // A string with a scanner error is masked through to the end of the text. For a good one,
        // SECRET='ab' becomes SECRET='********' with both quotes kept.
        size_t to = value.code == 0 && quote ? text.size() : value.end;
        if (quote && value.code != 0 && to > from) --to;  // keep the closing quote
        // Once the rest of the text is replaced, later tokens may lie inside that part and must
        // not be copied again.
        if (from < copied || to < from) continue;
        out.append(text.substr(copied, from - copied));
        out += "********";
        // Keeps the echoed lines in step with the source; nothing else of the value, not even its
        // length, remains.
        for (size_t k = from; k < to; ++k)
            if (text[k] == '\n') out += '\n';
        copied = to;
        i = v;
    }
    out.append(text.substr(copied));
    // The secrets of S3 paths in the quoted strings left.
    const std::vector<Token> shown = scan(c, out, 1, quiet);
    std::string result;
    copied = 0;
    for (const Token &t : shown) {
        if (t.code != BKT_TOKEN_QS || t.end < t.begin + 2) continue;
        // Taken from out as written, with doubled quotes still doubled, so the string stays well
        // formed when put back. The offsets belong to out, not to text.
        const std::string_view inner(out.data() + t.begin + 1, t.end - t.begin - 2);
        const std::string masked = maskPathSecret(inner);
        if (masked == inner) continue;
        result.append(out, copied, t.begin + 1 - copied);
        result += masked;
        // Stops on the closing quote, which the next append then copies.
        copied = t.end - 1;
    }
    result.append(out, copied, std::string::npos);
    return result;
}

// Replaces what lies between the first ":" and the first "@" after it: "id:pw@bucket/f" becomes
// "id:********@bucket/f". A text that starts with "/", such as "/tmp/a:b@c", is returned as it is.
std::string maskPathSecret(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos || (at > 0 && text[0] == '/')) return std::string(text);
    const size_t colon = text.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, colon + 1));
    out += "********";
    out.append(text.substr(at));
    return out;
}

}  // namespace vxhost
