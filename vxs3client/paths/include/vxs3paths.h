/*
 * vxs3paths.h - path helpers shared by the front ends (the console program
 * and, later, the procedure module): joins that put exactly one "/" between
 * two parts, the last component of a path, the check that keeps a listed key
 * inside its target folder, and the local file operations of the directory
 * transfers.
 *
 * Texts are 8-bit (UTF-8) and handled as byte strings; "/" is the separator
 * of object paths and of local paths alike.  Plain code, no kernel needed.
 */
#ifndef VXS3_PATHS_H
#define VXS3_PATHS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxs3paths {

// base and a part of tail with exactly one "/" between them.  lastOnly: the
// part is tail's last component (a trailing "/" of tail stays with it);
// keepOneMore with lastOnly: its last two components.  Otherwise the whole
// tail.  Examples: ("dest", "/photos/2019/x.jpg", 1, 0) -> "dest/x.jpg";
// (.., 1, 1) -> "dest/2019/x.jpg"; ("/photos/", "x.jpg", 0, 0) -> "/photos/x.jpg".
std::string joinPath(std::string_view base, std::string_view tail, bool lastOnly = false,
                     bool keepOneMore = false);

// The family under the names the front ends use (object key + key, path +
// text, local base + key); all are joinPath.
inline std::string joinObjectKey(std::string_view dir, std::string_view key, bool lastOnly = false,
                                 bool keepOneMore = false) {
    return joinPath(dir, key, lastOnly, keepOneMore);
}
inline std::string joinPathString(std::string_view base, std::string_view name,
                                  bool lastOnly = false, bool keepOneMore = false) {
    return joinPath(base, name, lastOnly, keepOneMore);
}
inline std::string localPathForKey(std::string_view base, std::string_view key,
                                   bool lastOnly = false, bool keepOneMore = false) {
    return joinPath(base, key, lastOnly, keepOneMore);
}

// The text after the last separator, or none when that is empty (a text
// ending with the separator, or an empty text).
std::optional<std::string> lastPathComponent(std::string_view text, char separator = '/');

// The last component of a directory path, trailing separators ignored
// ("/photos/2019/" -> "2019"); none for "/" or an empty text.
std::optional<std::string> lastDirectoryComponent(std::string_view text);

// 1 when every "/"-separated component of a relative key is a usable local
// name: not empty, not "." and not "..".  One trailing "/" (a directory
// entry) is allowed.  A leading "/" makes an empty first component.
bool isSafeRelativeKey(std::string_view key);

// What lstat and stat tell about a local path.
struct LocalPathInfo {
    bool exists = false;        // the path names something (a dangling link counts)
    bool isDirectory = false;   // a directory, or a link to one
    bool isRegular = false;     // a regular file, or a link to one
    bool isSymlink = false;     // the path itself is a symbolic link
};

// Fills info; 0, or 0x803fc003 for an empty path.  A missing path is not a
// failure (exists false).
uint32_t localPathInfo(const std::string &path, LocalPathInfo &info);

// Creates one directory (not its parents); 0, or 0x803fc009 on any failure,
// an existing directory included.
uint32_t createLocalDirectory(const std::string &path);

// The names in a directory, without "." and "..", sorted bytewise so that
// transfers run in a stable order.  0x803fc065 when it cannot be listed.
uint32_t listLocalDirectory(const std::string &path, std::vector<std::string> &names);

}  // namespace vxs3paths

#endif /* VXS3_PATHS_H */
