// Splitting a script into its steps.
#include "script.h"

namespace vxhost {
namespace {

// Cuts a script into steps one line at a time: stepStart recognises an opening line, and
// splitScript closes the step before it there. onlyComments judges the text ahead of the first
// step. The steps are views into the script, so its text must outlive them.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The offset of "BKT" when line opens a step, else npos.
size_t stepStart(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    // Moves i only on a full match with no name character behind it, so PROCX is not PROC.
    auto word = [&](const char *w) {
        size_t k = 0;
        while (w[k] && i + k < line.size() && upper(line[i + k]) == w[k]) ++k;
        if (w[k] || (i + k < line.size() && nameChar(line[i + k]))) return false;
        i += k;
        return true;
    };
    if (!word("PROC")) return std::string_view::npos;
    const size_t afterProc = i;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == afterProc) return std::string_view::npos;
    // Kept because word moves i on: "  proc bkt;" gives 7.
    const size_t bkt = i;
    return word("BKT") ? bkt : std::string_view::npos;
}

// True when text holds only blanks, line ends and /* */ comments.
bool onlyComments(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (blank(text[i]) || text[i] == '\n') {
            ++i;
        } else if (text.substr(i, 2) == "/*") {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// When this returns false, steps is empty: both problems can arise only before a step is stored.
bool splitScript(std::string_view text, std::vector<ScriptStep> &steps, std::string &problem) {
    steps.clear();
    size_t at = 0, stepBegin = std::string_view::npos;
    int line = 1, stepLine = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const size_t bkt = stepStart(text.substr(at, end - at));
        if (bkt != std::string_view::npos) {
            if (stepBegin != std::string_view::npos) {
                // Ends at the start of the new line, so its PROC belongs to neither step.
                steps.push_back({text.substr(stepBegin, at - stepBegin), stepLine});
            } else if (!onlyComments(text.substr(0, at))) {
                problem = "Text other than comments stands before the first PROC BKT line.";
                return false;
            }
            // The text starts at BKT, so columns on a step's first line count from there.
            stepBegin = at + bkt;
            stepLine = line;
        }
        at = end + 1;
        ++line;
    }
    if (stepBegin == std::string_view::npos) {
        problem = "The script holds no PROC BKT step.";
        return false;
    }
    steps.push_back({text.substr(stepBegin), stepLine});
    return true;
}

}  // namespace vxhost
