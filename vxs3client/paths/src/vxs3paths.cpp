// Path helpers of the front ends.
#include "vxs3paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vxs3paths {
namespace {
constexpr uint32_t kInvalid = 0x803fc003u;
constexpr uint32_t kFail = 0x803fc009u;
constexpr uint32_t kNoList = 0x803fc065u;
}  // namespace

std::string joinPath(std::string_view base, std::string_view tail, bool lastOnly,
                     bool keepOneMore) {
    std::string out(base);
    std::string_view part = tail;
    if (lastOnly && tail.size() > 1) {
        // Scan backwards from the second-to-last character: a trailing "/"
        // stays with the part.
        size_t start = 0;
        bool passed = false;
        for (size_t i = tail.size() - 1; i-- > 0;) {
            if (tail[i] != '/') continue;
            if (keepOneMore && !passed) {
                passed = true;
                continue;
            }
            start = i;
            break;
        }
        part = tail.substr(start);
    }
    const bool baseSlash = !out.empty() && out.back() == '/';
    const bool partSlash = !part.empty() && part.front() == '/';
    if (baseSlash && partSlash)
        out.pop_back();
    else if (!baseSlash && !partSlash)
        out.push_back('/');
    out.append(part);
    return out;
}

std::optional<std::string> lastPathComponent(std::string_view text, char separator) {
    const size_t at = text.rfind(separator);
    std::string_view last = at == std::string_view::npos ? text : text.substr(at + 1);
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

std::optional<std::string> lastDirectoryComponent(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return lastPathComponent(text, '/');
}

bool isSafeRelativeKey(std::string_view key) {
    if (!key.empty() && key.back() == '/') key.remove_suffix(1);
    if (key.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = key.find('/', start);
        const std::string_view part =
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                             : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

uint32_t localPathInfo(const std::string &path, LocalPathInfo &info) {
    info = LocalPathInfo{};
    if (path.empty()) return kInvalid;
    struct stat ls {};
    if (lstat(path.c_str(), &ls) != 0) return 0;
    info.exists = true;
    info.isSymlink = S_ISLNK(ls.st_mode);
    struct stat st {};
    if (info.isSymlink) {
        if (stat(path.c_str(), &st) != 0) return 0;  // dangling link
    } else {
        st = ls;
    }
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    return 0;
}

uint32_t createLocalDirectory(const std::string &path) {
    if (path.empty()) return kFail;
    return mkdir(path.c_str(), 0777) == 0 ? 0u : kFail;
}

uint32_t listLocalDirectory(const std::string &path, std::vector<std::string> &names) {
    names.clear();
    DIR *dir = opendir(path.empty() ? "." : path.c_str());
    if (!dir) return kNoList;
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int failed = errno;
    closedir(dir);
    if (failed != 0) {
        names.clear();
        return kNoList;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

}  // namespace vxs3paths
