// Line rules of the name=value file reader (see vxInstanceReadConfigFile in
// vx/vxinstance.h for the format).
#include "config.h"

#include <unordered_map>

#include "vx/vxinstance.h"

namespace vxconfig {
namespace {

// Splits name=value text into sections and settings for the reader in vxinstance.cpp.
// parseConfigText walks the text line by line, trims each line, drops blanks, comments and
// continuations, and hands the rest to a Builder that files them under the current section. The
// result holds views into the caller's text, so that text must outlive the ParsedFile. The first
// bad line ends the parse with its number.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

size_t indentOf(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    return n;
}

bool isCommentStart(char c) { return c == '#' || c == ';'; }

// Indexes by name, so that large files stay linear.
struct Builder {
    ParsedFile &file;
    std::unordered_map<std::string_view, size_t> sectionIndex;
    // Runs parallel to file.sections: entryIndex[i] belongs to sections[i]. It starts with one
    // empty map because the root section is already in the file when the Builder is made.
    std::vector<std::unordered_map<std::string_view, size_t>> entryIndex{1};

    // Sets name in a section: a repeated name takes the later value in place.
    void setEntry(size_t section, std::string_view name, std::string_view value) {
        auto &entries = file.sections[section].entries;
        auto [it, fresh] = entryIndex[section].try_emplace(name, entries.size());
        if (fresh)
            entries.push_back({name, value});
        else
            entries[it->second].value = value;
    }

    // A repeated header returns the first section's index, so its settings merge into that
    // section.
    size_t findSection(std::string_view name) {
        auto [it, fresh] = sectionIndex.try_emplace(name, file.sections.size());
        if (fresh) {
            file.sections.push_back({name, {}});
            entryIndex.emplace_back();
        }
        return it->second;
    }
};

}  // namespace

vxStatus parseConfigText(std::string_view text, ParsedFile &out, int32_t *line) {
    out.sections.clear();
    out.sections.push_back({});
    Builder builder{out, {}};
    if (line) *line = 0;

    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Left in place, the mark would stick to the first name or hide a leading '['.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

    size_t current = 0;         // section receiving settings
    bool haveSetting = false;   // a setting line was seen in this section
    size_t settingIndent = 0;   // its indentation
    int32_t number = 0;

    auto fail = [&](vxStatus code) {
        if (line) *line = number;
        return code;
    };

    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        if (number < INT32_MAX) ++number;

        std::string_view content = trim(raw);
        if (content.empty() || isCommentStart(content[0])) continue;

        size_t indent = indentOf(raw);
        // With a setting at indent 2, a line at indent 4 is skipped, while one at indent 2 is a
        // new setting. Skipped lines bypass the length and NUL checks below.
        if (indent > 0 && haveSetting && indent > settingIndent) continue;  // continuation

        if (content.size() > VX_CONFIG_MAX_LINE) return fail(VX_CONFIG_E_BADLINE);
        if (content.find('\0') != std::string_view::npos) return fail(VX_CONFIG_E_BADLINE);

        if (content[0] == '[') {
            // The last ']' closes the header, so "[a]b]" names the section "a]b".
            size_t close = content.rfind(']');
            if (close == std::string_view::npos || close == 0) return fail(VX_CONFIG_E_BADLINE);
            std::string_view rest = trim(content.substr(close + 1));
            if (!rest.empty() && !isCommentStart(rest[0])) return fail(VX_CONFIG_E_BADLINE);
            std::string_view name = trim(content.substr(1, close - 1));
            if (name.empty()) return fail(VX_CONFIG_E_NOSECTION);
            current = builder.findSection(name);
            // Without this reset, an indented first setting under the header could pass for a
            // continuation of the previous section's last setting.
            haveSetting = false;
            continue;
        }

        // Only the first '=' splits: "a=b=c" gives name "a" and value "b=c". An empty value is
        // accepted, an empty name is not.
        size_t eq = content.find('=');
        if (eq == std::string_view::npos) return fail(VX_CONFIG_E_BADLINE);
        std::string_view name = trim(content.substr(0, eq));
        if (name.empty()) return fail(VX_CONFIG_E_BADLINE);
        builder.setEntry(current, name, trim(content.substr(eq + 1)));
        haveSetting = true;
        settingIndent = indent;
    }
    return VX_OK;
}

}  // namespace vxconfig
