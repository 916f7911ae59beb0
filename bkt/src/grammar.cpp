// The grammar tables: generated data (grammar.inc) and the fill of a parse
// control.
#include "grammar.h"

namespace {
#include "grammar.inc"
}  // namespace

// Points a parse control at the static grammar tables and sets their sizes, so nothing is copied
// and the control owns none of them.
void bktGrammarFill(bktParseControl *c) {
    c->version = 1;
    // This count, the next one and scannerClasses are plain literals, so they must be brought in
    // line by hand whenever grammar.inc changes.
    c->symbolCount = 80;
    c->tokenCount = 79;
    c->productionCount = kProductionCount;
    c->bodies = kBodies;
    c->bodyIndex = kBodyIndex;
    c->leftSide = kLeftSide;
    c->predictRow = kPredictRow;
    c->predictToken = kPredictToken;
    c->predictProduction = kPredictProduction;
    c->nonterminalNames = kNonterminalNames;
    c->actionKinds = kActionKinds;
    c->actionArgIndex = kActionArgIndex;
    c->actionArgs = kActionArgs;
    c->tokenTexts = kTokenTexts;
    c->tokenTextIndex = kTokenTextIndex;
    c->tokenCodes = kTokenCodes;
    c->tokenFlags = kTokenFlags;
    c->nonterminalDescribe = kNonterminalDescribe;
    c->nonterminalCount = kNonterminalCount;
    c->actionCount = kActionCount;
    c->predictCount = kPredictCount;
    c->scannerClasses = 19;
}
