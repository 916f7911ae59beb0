#!/usr/bin/env python3
"""Builds the statement grammar tables of the procedure BKT (bkt/src/grammar.inc).

    gen_grammar.py grammar.inc           write the tables
    gen_grammar.py --check grammar.inc   fail when the kept file is stale

The grammar below is written as productions with semantic actions; this script
numbers the symbols, checks that the grammar is LL(1), computes the predict
table and writes every table as a C++ array.  The encoding of the tables is
documented in platform/host/include/vxhost.h (bktParseControl).
"""
import sys

# Tokens 1..79: the host scanner's classes 1..19, the empty-text token 20,
# "=" and the keywords 21..78, and the end token 79.
TOKENS = [
    "ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME",
    "MISSING", "VLITERAL", "CATNAME", "KIVDS", "RESERVED1", "RESERVED2", "RESERVED3",
    "RESERVED4", "RESERVED5", "", "=", "ACCELERATE", "ADD", "ALGORITHM", "APINDIA",
    "APSEOUL", "APSINGAPORE", "APSYDNEY", "APTOKYO", "AWSCONFIG", "BUCKET", "CACENTRAL",
    "CNBEIJING", "CNNINGXIA", "CONFIG", "CONTEXT", "COPY", "CREATE", "DELETE", "DESTROY",
    "ENCKEY", "EUFRANKFURT", "EUIRELAND", "EULONDON", "EUPARIS", "FIPS", "GET", "GETACCEL",
    "GETDIR", "HEXKEY", "ID", "INFO", "KEY", "KEYID", "LIST", "MKDIR", "NAME",
    "NOACCELERATE", "NOSSL", "PROFILE", "PUT", "PUTDIR", "REGION", "REMOVE", "REPLACE",
    "RMDIR", "BKT", "SA", "SECRET", "SESSION", "SRCKEY", "USEAST", "USEASTOH", "USGOV",
    "USSTD", "USWEST", "USWESTCA", "_SHORT_", "$$$",
]
assert len(TOKENS) == 79
CODE = {t: i + 1 for i, t in enumerate(TOKENS) if t}
KEYWORDS = set(TOKENS[21:78])          # "=" (21) is an operator, not a name
SECRET_OPTIONS = {"SECRET", "SESSION", "KEY", "HEXKEY"}
REGIONS = ["USSTD", "USEAST", "USEASTOH", "USWEST", "USWESTCA", "EUIRELAND", "EUFRANKFURT",
           "APSINGAPORE", "APSYDNEY", "APTOKYO", "SA", "USGOV", "FIPS", "CACENTRAL",
           "APINDIA", "APSEOUL", "CNBEIJING", "CNNINGXIA", "EULONDON", "EUPARIS"]
# Tokens an unknown statement may carry before its ";".
ANY = ["NAMEX", "QS", "INT", "="] + sorted(KEYWORDS)

# Actions: @proc starts the procedure (the PROC line), @start a statement (the
# next token is its keyword), @end links the statement, @sN stores the next
# token's text in slot N, @fN sets flag N.
def slot(n): return "@s%d" % n
def flag(n): return "@f%d" % n

# (nonterminal, description, describe-instead-of-listing, alternatives)
G = [
    ("Step", "a statement", True, [["Statement", "ENDJB", "$$$"]]),
    ("Statement", "a statement", True, [
        ["@proc", "BKT", "ProcOptions", "@end"],
        ["@start", "GET", "EncKeyOption2", slot(0), "QS", "OptionalLocal", "@end"],
        ["@start", "PUT", "EncKeyOption2", slot(0), "QS", slot(1), "QS", "@end"],
        ["@start", "GETDIR", "EncKeyOption2", slot(0), "QS", slot(1), "QS", "@end"],
        ["@start", "PUTDIR", "EncKeyOption2", slot(0), "QS", slot(1), "QS", "@end"],
        ["@start", "INFO", "EncKeyOption2", slot(0), "QS", "@end"],
        ["@start", "LIST", "ShortOption", "ListPath", "@end"],
        ["@start", "COPY", "SrcKeyOption", slot(0), "QS", "EncKeyOption3", slot(1), "QS", "@end"],
    ] + [["@start", k, slot(0), "QS", "@end"]
         for k in ["DELETE", "CREATE", "DESTROY", "MKDIR", "RMDIR", "GETACCEL"]] + [
        ["@start", "BUCKET", slot(0), "QS", "AccelerateChoice", "@end"],
        ["@start", "ENCKEY", "EncKeyBody", "@end"],
        ["@start", "NAMEX", "AnyTokens", "@end"],
        [],
    ]),
    ("ProcOptions", "a PROC BKT option or ;", False, [["ProcOption", "ProcOptions"], []]),
    ("ProcOption", "a PROC BKT option", False, [
        ["KEYID", "=", slot(0), "QS"],
        ["SECRET", "=", slot(1), "QS"],
        ["SESSION", "=", slot(2), "QS"],
        ["REGION", "=", slot(3), "Region"],
        ["CONFIG", "=", slot(4), "QS"],
        ["PROFILE", "=", slot(5), "QS"],
        ["AWSCONFIG", "=", slot(6), "QS"],
        ["NOSSL", flag(0)],
    ]),
    ("Region", "a region name or a quoted string", True, [[r] for r in REGIONS] + [["QS"]]),
    ("KeyName", "a key name", False, [["QS"], ["NAMEX"]]),
    ("EncKeyOption2", "ENCKEY= or a quoted string", False,
     [["ENCKEY", "=", slot(2), "KeyName"], []]),
    ("EncKeyOption3", "ENCKEY= or a quoted string", False,
     [["ENCKEY", "=", slot(3), "KeyName"], []]),
    ("SrcKeyOption", "SRCKEY= or a quoted string", False,
     [["SRCKEY", "=", slot(2), "KeyName"], []]),
    ("OptionalLocal", "a quoted string or ;", False, [[slot(1), "QS"], []]),
    ("ShortOption", "_SHORT_, a quoted string or ;", False, [["_SHORT_", flag(0)], []]),
    ("ListPath", "a quoted string or ;", False, [[slot(0), "QS", "ShortOption"], []]),
    ("AccelerateChoice", "ACCELERATE or NOACCELERATE", False,
     [["ACCELERATE", flag(1)], ["NOACCELERATE", flag(2)]]),
    ("EncKeyBody", "LIST, ADD, REPLACE or REMOVE", False, [
        ["LIST", flag(4), "OptionalKeyName"],
        ["ADD", flag(5), "KeyNameOption", "KeyAttributes"],
        ["REPLACE", flag(3), "KeyNameOption", "KeyAttributes"],
        ["REMOVE", flag(6), "KeyNameOption"],
    ]),
    ("OptionalKeyName", "NAME= or ;", False, [["KeyNameOption"], []]),
    ("KeyNameOption", "NAME=", False, [["NAME", "=", slot(0), "QS"]]),
    ("KeyAttributes", "ID=, CONTEXT=, KEY=, HEXKEY= or ALGORITHM=", False, [
        ["KmsAttribute", "KmsAttributes"], ["KeyAttribute", "CustomerAttributes"]]),
    ("KmsAttributes", "ID=, CONTEXT= or ;", False, [["KmsAttribute", "KmsAttributes"], []]),
    ("KmsAttribute", "ID= or CONTEXT=", False, [
        ["ID", "=", slot(1), "QS"], ["CONTEXT", "=", slot(2), "QS"]]),
    ("CustomerAttributes", "KEY=, HEXKEY=, ALGORITHM= or ;", False,
     [["KeyAttribute", "CustomerAttributes"], []]),
    ("KeyAttribute", "KEY=, HEXKEY= or ALGORITHM=", False, [
        ["KEY", "=", slot(3), "QS"], ["HEXKEY", "=", slot(4), "QS"],
        ["ALGORITHM", "=", slot(5), "QS"]]),
    ("AnyTokens", "the rest of the statement or ;", True,
     [[t, "AnyTokens"] for t in ANY] + [[]]),
]

NONTERMINALS = [g[0] for g in G]
NT = {n: 80 + i for i, n in enumerate(NONTERMINALS)}

ACTIONS = []          # (kind, args)
def action_number(a):
    if a == "@proc": key = (1, ())
    elif a == "@start": key = (3, ())
    elif a == "@end": key = (4, ())
    elif a.startswith("@s"): key = (6, (2, int(a[2:]), 3))
    elif a.startswith("@f"): key = (5, (1, int(a[2:])))
    else: raise SystemExit("unknown action " + a)
    if key not in ACTIONS: ACTIONS.append(key)
    return ACTIONS.index(key) + 1

def symbol(s):
    if s.startswith("@"): return -action_number(s)
    if s in NT: return NT[s]
    if s in CODE: return CODE[s]
    raise SystemExit("unknown symbol " + s)

PRODUCTIONS = []      # (lhs nonterminal name, [symbols as written])
for name, _, _, alts in G:
    for body in alts:
        PRODUCTIONS.append((name, body))

def grammar_symbols(body): return [s for s in body if not s.startswith("@")]

# FIRST and FOLLOW sets over terminals (names); "" is the empty string.
FIRST = {n: set() for n in NONTERMINALS}
def first_of(seq):
    out = set()
    for s in seq:
        if s in NT:
            out |= FIRST[s] - {""}
            if "" not in FIRST[s]: return out
        else:
            out.add(s); return out
    out.add("")
    return out
changed = True
while changed:
    changed = False
    for lhs, body in PRODUCTIONS:
        f = first_of(grammar_symbols(body))
        if not f <= FIRST[lhs]:
            FIRST[lhs] |= f; changed = True
FOLLOW = {n: set() for n in NONTERMINALS}
changed = True
while changed:
    changed = False
    for lhs, body in PRODUCTIONS:
        syms = grammar_symbols(body)
        for i, s in enumerate(syms):
            if s not in NT: continue
            f = first_of(syms[i + 1:])
            add = (f - {""}) | (FOLLOW[lhs] if "" in f else set())
            if not add <= FOLLOW[s]:
                FOLLOW[s] |= add; changed = True

PREDICT = {n: {} for n in NONTERMINALS}
for p, (lhs, body) in enumerate(PRODUCTIONS):
    f = first_of(grammar_symbols(body))
    look = (f - {""}) | (FOLLOW[lhs] if "" in f else set())
    for t in look:
        if t in PREDICT[lhs]:
            raise SystemExit("not LL(1): %s on %s (productions %d and %d)"
                             % (lhs, t, PREDICT[lhs][t], p))
        PREDICT[lhs][t] = p


def c_array(ctype, name, values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "const %s %s[%d] = {\n%s\n};\n" % (ctype, name, max(len(values), 1),
                                             "\n".join(lines) if lines else "    0,")


def texts_array(name, texts):
    data = []
    for t in texts:
        b = t.encode()
        assert len(b) < 256
        data.append(len(b))
        data.extend(b)
    return c_array("uint8_t", name, data, 16)


def render():
    bodies, body_index, lhs_table = [], [], []
    for lhs, body in PRODUCTIONS:
        body_index.append(len(bodies))
        syms = [symbol(s) for s in body]
        bodies.append(len(syms))
        bodies.extend(reversed(syms))
        lhs_table.append(NT[lhs])
    row_start, row_token, row_production = [], [], []
    for n in NONTERMINALS:
        row_start.append(len(row_token))
        for t in sorted(PREDICT[n], key=lambda t: CODE[t]):
            row_token.append(CODE[t])
            row_production.append(PREDICT[n][t])
    row_start.append(len(row_token))
    kinds = [0] + [k for k, _ in ACTIONS]
    arg_index, args = [0], []
    for _, a in ACTIONS:
        arg_index.append(len(args))
        args.extend(a)
    token_texts = [""] + TOKENS     # index 0: the empty symbol
    text_index, at = [], 0
    for t in token_texts:
        text_index.append(at)
        at += 1 + len(t.encode())
    codes = list(range(0, 80))
    flags = [0] * 80
    for t in KEYWORDS:
        flags[CODE[t]] |= 1
    for t in SECRET_OPTIONS:
        flags[CODE[t]] |= 2
    names = [g[1] for g in G]
    describe = [1 if g[2] else 0 for g in G]
    out = [
        "// Generated by bkt/tools/gen_grammar.py: edit the grammar there and\n"
        "// regenerate (ninja bkt_grammar), do not edit this file.\n",
        "// %d productions over %d nonterminals, %d actions, %d predict entries.\n"
        % (len(PRODUCTIONS), len(NONTERMINALS), len(ACTIONS), len(row_token)),
        "constexpr uint16_t kProductionCount = %d;\n" % len(PRODUCTIONS),
        "constexpr uint16_t kNonterminalCount = %d;\n" % len(NONTERMINALS),
        "constexpr uint16_t kActionCount = %d;\n" % len(ACTIONS),
        "constexpr uint16_t kPredictCount = %d;\n" % len(row_token),
        c_array("int16_t", "kBodies", bodies),
        c_array("uint16_t", "kBodyIndex", body_index),
        c_array("uint16_t", "kLeftSide", lhs_table),
        c_array("uint16_t", "kPredictRow", row_start),
        c_array("uint16_t", "kPredictToken", row_token),
        c_array("uint16_t", "kPredictProduction", row_production),
        texts_array("kNonterminalNames", names),
        c_array("uint8_t", "kActionKinds", kinds),
        c_array("uint16_t", "kActionArgIndex", arg_index),
        c_array("int16_t", "kActionArgs", args),
        texts_array("kTokenTexts", token_texts),
        c_array("uint16_t", "kTokenTextIndex", text_index),
        c_array("uint16_t", "kTokenCodes", codes),
        c_array("uint8_t", "kTokenFlags", flags, 16),
        c_array("uint8_t", "kNonterminalDescribe", describe, 16),
    ]
    return "".join(out)


def main():
    args = sys.argv[1:]
    check = args and args[0] == "--check"
    if check: args = args[1:]
    if len(args) != 1:
        raise SystemExit(__doc__)
    text = render()
    if check:
        with open(args[0]) as f:
            if f.read() != text:
                raise SystemExit("gen_grammar.py: %s is stale; run ninja bkt_grammar" % args[0])
        return
    with open(args[0], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
