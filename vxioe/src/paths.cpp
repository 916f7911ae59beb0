// Paths: full paths with known-folder ("?NAME/") and environment ("!VAR/",
// "%VAR%") references, the known folders, the split of a path, temporary
// names, and the host's lockdown check.
//
// Known folders on this platform: FOLDERID_Profile is $HOME (or the password
// database's home folder); Documents, Desktop, Downloads, Music, Pictures,
// Videos, Templates and Public are the XDG user folders (from
// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Documents and so on).  Every
// other row of the table is "not present on the system".  A folder that does
// not exist yet is created (one level) when its parent exists.
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "internal.h"

namespace ioe {

namespace {

// The limit counts char16_t units, not the bytes of the converted file name. fullPathString keeps
// the text it joins within it at every step and lets the finished absolute path be one unit
// longer.
constexpr uint64_t kMax = VXIOE_MAX_PATH;

// None marks a name that the lookup knows but this platform has no folder for. nqoscsidl logs an
// event for such a row, while a name outside the table fails without one.
enum class Folder { None, Profile, Documents, Desktop, Downloads, Music, Pictures, Videos, Templates, Public };

struct KnownFolder {
    const char16_t *name;
    Folder folder;
};

// The 112 rows, in the order the lookup walks them (the first equal row wins).
const KnownFolder kKnownFolders[] = {
    {u"FOLDERID_Profile", Folder::Profile},
    {u"FOLDERID_Documents", Folder::Documents},
    {u"FOLDERID_Desktop", Folder::Desktop},
    {u"FOLDERID_RoamingAppData", Folder::None},
    {u"FOLDERID_LocalAppData", Folder::None},
    {u"FOLDERID_LocalAppDataLow", Folder::None},
    {u"FOLDERID_NetworkFolder", Folder::None},
    {u"FOLDERID_ComputerFolder", Folder::None},
    {u"FOLDERID_InternetFolder", Folder::None},
    {u"FOLDERID_ControlPanelFolder", Folder::None},
    {u"FOLDERID_PrintersFolder", Folder::None},
    {u"FOLDERID_SyncManagerFolde", Folder::None},
    {u"FOLDERID_SyncSetupFolder", Folder::None},
    {u"FOLDERID_ConflictFolder", Folder::None},
    {u"FOLDERID_SyncResultsFolder", Folder::None},
    {u"FOLDERID_RecycleBinFolder", Folder::None},
    {u"FOLDERID_ConnectionsFolder", Folder::None},
    {u"FOLDERID_Fonts", Folder::None},
    {u"FOLDERID_Startup", Folder::None},
    {u"FOLDERID_Programs", Folder::None},
    {u"FOLDERID_StartMenu", Folder::None},
    {u"FOLDERID_Recent", Folder::None},
    {u"FOLDERID_SendTo", Folder::None},
    {u"FOLDERID_Favorites", Folder::None},
    {u"FOLDERID_NetHood", Folder::None},
    {u"FOLDERID_PrintHood", Folder::None},
    {u"FOLDERID_Templates", Folder::Templates},
    {u"FOLDERID_CommonStartup", Folder::None},
    {u"FOLDERID_CommonPrograms", Folder::None},
    {u"FOLDERID_CommonStartMenu", Folder::None},
    {u"FOLDERID_PublicDesktop", Folder::None},
    {u"FOLDERID_ProgramData", Folder::None},
    {u"FOLDERID_CommonTemplates", Folder::None},
    {u"FOLDERID_PublicDocuments", Folder::None},
    {u"FOLDERID_InternetCache", Folder::None},
    {u"FOLDERID_Cookies", Folder::None},
    {u"FOLDERID_History", Folder::None},
    {u"FOLDERID_System", Folder::None},
    {u"FOLDERID_SystemX86", Folder::None},
    {u"FOLDERID_Windows", Folder::None},
    {u"FOLDERID_Pictures", Folder::Pictures},
    {u"FOLDERID_ProgramFilesX86", Folder::None},
    {u"FOLDERID_ProgramFilesCommonX86", Folder::None},
    {u"FOLDERID_ProgramFilesX64", Folder::None},
    {u"FOLDERID_ProgramFilesCommonX64", Folder::None},
    {u"FOLDERID_ProgramFiles", Folder::None},
    {u"FOLDERID_ProgramFilesCommon", Folder::None},
    {u"FOLDERID_UserProgramFiles", Folder::None},
    {u"FOLDERID_UserProgramFilesCommon", Folder::None},
    {u"FOLDERID_AdminTools", Folder::None},
    {u"FOLDERID_CommonAdminTools", Folder::None},
    {u"FOLDERID_Music", Folder::Music},
    {u"FOLDERID_Videos", Folder::Videos},
    {u"FOLDERID_Ringtones", Folder::None},
    {u"FOLDERID_PublicPictures", Folder::None},
    {u"FOLDERID_PublicMusic", Folder::None},
    {u"FOLDERID_PublicVideos", Folder::None},
    {u"FOLDERID_PublicRingtones", Folder::None},
    {u"FOLDERID_ResourceDir", Folder::None},
    {u"FOLDERID_LocalizedResourcesDir", Folder::None},
    {u"FOLDERID_CommonOEMLinks", Folder::None},
    {u"FOLDERID_CDBurning", Folder::None},
    {u"FOLDERID_UserProfiles", Folder::None},
    {u"FOLDERID_Playlists", Folder::None},
    {u"FOLDERID_SamplePlaylists", Folder::None},
    {u"FOLDERID_SampleMusic", Folder::None},
    {u"FOLDERID_SamplePictures", Folder::None},
    {u"FOLDERID_SampleVideos", Folder::None},
    {u"FOLDERID_PhotoAlbums", Folder::None},
    {u"FOLDERID_Public", Folder::Public},
    {u"FOLDERID_ChangeRemovePrograms", Folder::None},
    {u"FOLDERID_AppUpdates", Folder::None},
    {u"FOLDERID_AddNewPrograms", Folder::None},
    {u"FOLDERID_Downloads", Folder::Downloads},
    {u"FOLDERID_PublicDownloads", Folder::None},
    {u"FOLDERID_SavedSearches", Folder::None},
    {u"FOLDERID_QuickLaunch", Folder::None},
    {u"FOLDERID_Contacts", Folder::None},
    {u"FOLDERID_SidebarParts", Folder::None},
    {u"FOLDERID_SidebarDefaultParts", Folder::None},
    {u"FOLDERID_ChangeRemovePrograms", Folder::None},
    {u"FOLDERID_AppUpdates", Folder::None},
    {u"FOLDERID_AddNewPrograms", Folder::None},
    {u"FOLDERID_Downloads", Folder::Downloads},
    {u"FOLDERID_PublicDownloads", Folder::None},
    {u"FOLDERID_SavedSearches", Folder::None},
    {u"FOLDERID_QuickLaunch", Folder::None},
    {u"FOLDERID_Contacts", Folder::None},
    {u"FOLDERID_SidebarParts", Folder::None},
    {u"FOLDERID_SidebarDefaultParts", Folder::None},
    {u"FOLDERID_PublicGameTasks", Folder::None},
    {u"FOLDERID_GameTasks", Folder::None},
    {u"FOLDERID_SavedGames", Folder::None},
    {u"FOLDERID_Games", Folder::None},
    {u"FOLDERID_SEARCH_MAPI", Folder::None},
    {u"FOLDERID_SEARCH_CSC", Folder::None},
    {u"FOLDERID_Links", Folder::None},
    {u"FOLDERID_UsersFiles", Folder::None},
    {u"FOLDERID_UsersLibraries", Folder::None},
    {u"FOLDERID_SearchHome", Folder::None},
    {u"FOLDERID_OriginalImages", Folder::None},
    {u"FOLDERID_DocumentsLibrary", Folder::None},
    {u"FOLDERID_MusicLibrary", Folder::None},
    {u"FOLDERID_PicturesLibrary", Folder::None},
    {u"FOLDERID_VideosLibrary", Folder::None},
    {u"FOLDERID_RecordedTVLibrary", Folder::None},
    {u"FOLDERID_HomeGroup", Folder::None},
    {u"FOLDERID_DeviceMetadataStore", Folder::None},
    {u"FOLDERID_Libraries", Folder::None},
    {u"FOLDERID_PublicLibraries", Folder::None},
    {u"FOLDERID_UserPinned", Folder::None},
    {u"FOLDERID_ImplicitAppShortcuts", Folder::None},
};
// Some names stand in the table twice, such as FOLDERID_Downloads. The repeated rows carry the
// same Folder value as the first ones, so stopping at the first match gives the same answer. The
// count includes the repeats.
static_assert(sizeof kKnownFolders / sizeof kKnownFolders[0] == 112, "112 known-folder rows");

// Takes HOME when it is set and not empty, else asks the password database for the real user id.
// An entry that does not fit the 4096-byte buffer makes getpwuid_r fail, and the answer is then
// false, as it is for a user without an entry. The path comes back as found; nqoscsidl normalises
// it.
bool homeFolder(vxioeInstance *inst, std::u16string &home) {
    if (environment(inst, u"HOME", home) && !home.empty()) return true;
    struct passwd pw, *result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result &&
        result->pw_dir && *result->pw_dir) {
        home = bytesToName(result->pw_dir, std::strlen(result->pw_dir));
        return true;
    }
    return false;
}

// The XDG user folder of key ("DOCUMENTS", ...), or its conventional default.
std::u16string xdgUserFolder(vxioeInstance *inst, const std::u16string &home, const char *key,
                             const char16_t *fallback) {
    std::u16string config;
    // A relative XDG_CONFIG_HOME is ignored like an unset one, so the file looked for does not
    // depend on the current directory.
    if (!environment(inst, u"XDG_CONFIG_HOME", config) || config.empty() || config[0] != u'/')
        config = home + u"/.config";
    std::string file;
    // A folder name that has no byte form, or a file that cannot be opened, is no error: the code
    // falls through to the conventional default at the end.
    if (namesToBytes(config.data(), config.size(), file)) {
        file += "/user-dirs.dirs";
        std::ifstream in(file);
        std::string line, want = std::string("XDG_") + key + "_DIR=";
        while (in && std::getline(in, line)) {
            size_t s = line.find_first_not_of(" \t");
            if (s == std::string::npos || line[s] == '#') continue;
            // The key is compared together with its "_DIR=", directly after the leading blanks.
            // "XDG_MUSIC_DIR=..." matches for MUSIC, while a line with a blank before the "=" does
            // not.
            if (line.compare(s, want.size(), want) != 0) continue;
            std::string v = line.substr(s + want.size());
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            std::u16string value;
            // Only a leading "$HOME" that is the whole value or is followed by "/" is replaced;
            // "$HOMEWORK/x" is not. With home "/home/u", the line XDG_MUSIC_DIR="$HOME/Tunes"
            // gives "/home/u/Tunes". Any other value has to be absolute.
            if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/'))
                value = home + bytesToName(v.data() + 5, v.size() - 5);
            else if (!v.empty() && v[0] == '/')
                value = bytesToName(v);
            // The first line with a usable value wins. A matching line whose value is relative or
            // empty leaves value empty, and the search goes on with the next line.
            if (!value.empty()) return normalisePath(value);
        }
    }
    return home + u"/" + fallback;
}

void createOneLevel(const std::u16string &path) {
    std::string b;
    if (!namesToBytes(path.data(), path.size(), b)) return;
    struct stat st;
    // Anything that already stands under the name, even a plain file, ends the work here. stat
    // follows links, so a link to an existing folder counts as existing.
    if (::stat(b.c_str(), &st) == 0) return;
    ::mkdir(b.c_str(), 0700);  // the parent must exist; failures leave the path as it is
}

// Expansion: "%NAME%" of a set variable becomes its value; any
// other "%" stays as it is.
std::u16string expand(vxioeInstance *inst, std::u16string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            size_t close = text.find(u'%', i + 1);
            // The name between the two signs must not be empty, so "%%" is copied through
            // unchanged.
            if (close != std::u16string_view::npos && close > i + 1) {
                std::u16string value;
                if (environment(inst, text.substr(i + 1, close - i - 1), value)) {
                    // The value goes straight to the output and is not scanned again, so a
                    // "%NAME%" inside a value stays as text and a variable that names itself
                    // cannot loop.
                    out += value;
                    i = close + 1;
                    continue;
                }
            }
        }
        // After a failed reference only the opening "%" is copied, so its closing sign can still
        // open the next one. With A unset and B set to "x", "%A%B%" becomes "%Ax".
        out.push_back(text[i++]);
    }
    return out;
}

// The text holds a "%NAME%" whose variable is not set.
bool unresolvedReference(vxioeInstance *inst, std::u16string_view text) {
    size_t i = 0;
    while ((i = text.find(u'%', i)) != std::u16string_view::npos) {
        size_t close = text.find(u'%', i + 1);
        if (close == std::u16string_view::npos) return false;
        std::u16string_view name = text.substr(i + 1, close - i - 1);
        std::u16string value;
        if (!name.empty() && name.find(u'/') == std::u16string_view::npos &&
            !environment(inst, name, value))
            return true;
        i = close + 1;
    }
    return false;
}

// Absolute and lexically normalised (as the system's full-path call does).
bool makeFull(std::u16string_view text, std::u16string &out, int *errnum) {
    // An absolute text needs no current directory, so this branch cannot fail and leaves errnum
    // untouched. The relative branch sets errnum only when getcwd fails.
    if (!text.empty() && text[0] == u'/') {
        out = normalisePath(text);
        return true;
    }
    std::u16string cwd;
    if (!currentDirectory(cwd, errnum)) return false;
    out = normalisePath(joinPath(cwd, text));
    return true;
}

// Finds the host's lockdown object through the instance's kernel, or through the module's kernel
// when there is no instance. Null stands for every way of not getting one; lockdownActive and
// lockdownRefuses both answer false for it.
vxmkLockdown *lockdownObject(vxioeInstance *inst) {
    vxmkKernel *k = inst ? inst->kernel : moduleKernel;
    if (!k || !k->getNamedValue) return nullptr;
    // The literal length 17 in the lookup below is the length of this name without its terminator,
    // so the two must change together.
    static const char16_t kName[] = u"VXLOCKDOWN.HANDLE";
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    if (vxmkGetNamedValue(k, kName, 17, VX_NV_HANDLE, &handle, &size) != VX_OK) return nullptr;
    return static_cast<vxmkLockdown *>(handle);
}

// The path with every symbolic link of its longest existing prefix resolved.
bool physicalPath(const std::u16string &lexical, std::u16string &out) {
    std::string bytes;
    if (!namesToBytes(lexical.data(), lexical.size(), bytes)) return false;
    std::string rest;
    // Each round tries realpath on what is left and, when that fails, moves the last component to
    // the front of rest. Take "/link/new/x" where /link points to /data and "new" does not exist:
    // rest grows to "/x", then "/new/x", then "/link" resolves and the result is "/data/new/x".
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(bytes.c_str(), resolved)) {
            std::string p = resolved;
            // rest begins with "/", so a resolved root is dropped before joining; otherwise "/"
            // and "/x" would make "//x".
            if (!rest.empty()) p = (p == "/" ? "" : p) + rest;
            out = normalisePath(bytesToName(p));
            return true;
        }
        size_t slash = bytes.find_last_of('/');
        if (slash == std::string::npos || bytes == "/") return false;
        rest.insert(0, bytes, slash, std::string::npos);
        // When the only slash left is the leading one, it is kept, so that "/" itself is tried
        // next. If that fails too, the test above ends the loop.
        bytes.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

// Reads a variable through the kernel's named values under "OSENV." plus the name, not with
// getenv. It returns false for an empty name, a missing kernel or a failed lookup, and value then
// keeps what it held before, so callers must test the result and not the string.
bool environment(vxioeInstance *inst, std::u16string_view name, std::u16string &value) {
    vxmkKernel *k = inst ? inst->kernel : moduleKernel;
    if (!k || name.empty()) return false;
    std::u16string key = u"OSENV.";
    key.append(name);
    char16_t small[256];
    // Sizes passed to vxmkGetNamedValue are in bytes, hence the divisions by 2 where characters
    // are counted: 256 characters are 512 bytes here.
    uint64_t size = sizeof small;
    vxStatus st = vxmkGetNamedValue(k, key.data(), key.size(), VX_NV_TEXT, small, &size);
    if (st == VX_OK) {
        value.assign(small, size / 2);
        return true;
    }
    // A value too long for the stack buffer is read again with the size the first call reported:
    // 600 bytes make a string of 300 characters. Reported sizes of 1 MiB or more are not tried. A
    // value that grows between the two calls fails the second one and counts as not found.
    if (st == VX_E_BUFSMALL && size > sizeof small && size < (1u << 20)) {
        std::u16string big(size / 2, u'\0');
        uint64_t s2 = size;
        if (vxmkGetNamedValue(k, key.data(), key.size(), VX_NV_TEXT, big.data(), &s2) == VX_OK) {
            big.resize(s2 / 2);
            value = big;
            return true;
        }
    }
    return false;
}

bool currentDirectory(std::u16string &out, int *errnum) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) {
        if (errnum) *errnum = errno;
        return false;
    }
    out = bytesToName(buffer, std::strlen(buffer));
    return true;
}

// Copies length characters and adds a terminator, which length does not count. A null pool means
// the instance's own pool, and the block has to go back to the pool it came from. Null is returned
// without a report, so the caller reports the failure. With length 0 the text is not read and may
// be null.
char16_t *poolCopy(vxioeInstance *inst, vxmkPool *pool, const char16_t *text, uint64_t length) {
    if (!pool && inst) pool = inst->pool;
    if (!pool) return nullptr;
    auto *p = static_cast<char16_t *>(vxmkPoolAlloc(pool, (length + 1) * sizeof(char16_t), 0));
    if (!p) return nullptr;
    if (length) std::memcpy(p, text, length * sizeof(char16_t));
    p[length] = 0;
    return p;
}

// Looks up a known folder by name and returns 1 only when its path was copied to buffer. lengthOut
// is -1 while no path was found. If the path was found but buffer is null or too small, the result
// is 0 with the needed length in lengthOut, so a caller can ask for the size first.
int nqoscsidl(vxioeInstance *inst, const char16_t *name, uint64_t length, char16_t *buffer,
              uint64_t capacity, int64_t *lengthOut) {
    if (lengthOut) *lengthOut = -1;
    const KnownFolder *row = nullptr;
    for (const KnownFolder &f : kKnownFolders) {
        uint64_t n = std::char_traits<char16_t>::length(f.name);
        if (wideEqualNoCase(name, length, f.name, n)) {
            row = &f;
            break;
        }
    }
    if (!row) return 0;
    std::u16string folderName(row->name);
    std::u16string home, path;
    if (row->folder == Folder::None) {
        reportEvent(inst, 1, u"nqoscsidl: KNOWNFOLDERID " + folderName + u" is not present on the system");
        return 0;
    }
    if (!homeFolder(inst, home)) {
        reportEvent(inst, 1, u"nqoscsidl: No path found for KNOWNFOLDERID " + folderName);
        return 0;
    }
    // The home folder is normalised once here, since the user folders below are built by appending
    // to it and Profile returns it directly.
    home = normalisePath(home);
    switch (row->folder) {
    case Folder::Profile: path = home; break;
    case Folder::Documents: path = xdgUserFolder(inst, home, "DOCUMENTS", u"Documents"); break;
    case Folder::Desktop: path = xdgUserFolder(inst, home, "DESKTOP", u"Desktop"); break;
    case Folder::Downloads: path = xdgUserFolder(inst, home, "DOWNLOAD", u"Downloads"); break;
    case Folder::Music: path = xdgUserFolder(inst, home, "MUSIC", u"Music"); break;
    case Folder::Pictures: path = xdgUserFolder(inst, home, "PICTURES", u"Pictures"); break;
    case Folder::Videos: path = xdgUserFolder(inst, home, "VIDEOS", u"Videos"); break;
    case Folder::Templates: path = xdgUserFolder(inst, home, "TEMPLATES", u"Templates"); break;
    case Folder::Public: path = xdgUserFolder(inst, home, "PUBLICSHARE", u"Public"); break;
    case Folder::None: break;
    }
    // The folder is created before the buffer is looked at, so a call that only asks for the
    // length can create it as well.
    createOneLevel(path);
    if (lengthOut) *lengthOut = int64_t(path.size());
    if (!buffer || path.size() > capacity) return 0;
    std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
    // capacity does not have to include room for a terminator. A path of exactly capacity
    // characters is copied and returns 1 without one, so callers go by lengthOut.
    if (path.size() < capacity) buffer[path.size()] = 0;
    return 1;
}

// Builds the text as base, "/", name, ".", ext, then resolves a leading "!VAR", expands "%NAME%"
// and makes the result absolute. Without a base the current directory is used. Failures are
// reported through ctx here, so callers only pass the status on. out is emptied first and filled
// only on success, so none of the inputs may point into it.
vxStatus fullPathString(vxioeInstance *inst, const char16_t *base, int64_t baseLength,
                        const char16_t *name, int64_t nameLength, const char16_t *ext,
                        int64_t extLength, std::u16string &out, const vxioeCallContext *ctx) {
    out.clear();
    std::u16string built;
    uint64_t room = kMax;
    if (!base || baseLength <= 0) {
        int e = 0;
        if (!currentDirectory(built, &e)) {
            reportSystemError(inst, e, ctx);
            return VXIOE_E_SYSTEM;
        }
        if (built.size() > kMax) {
            report(inst, VXIOE_E_TOOLONG, ctx, built);
            return VXIOE_E_TOOLONG;
        }
    } else {
        uint64_t bl = wideTrimmedLength(base, uint64_t(baseLength));
        if (bl > kMax) {
            report(inst, VXIOE_E_NONAME, ctx, base, int64_t(kMax));
            return VXIOE_E_NONAME;
        }
        // The folder name runs from after the "?" to the first "/" or the end. For
        // "?FOLDERID_Documents/a.txt" slash is 19, the 18 characters before it are looked up, and
        // "/a.txt" is appended to the folder's path. A failed lookup ends the call; the "?" text
        // is not tried as a file name.
        if (bl > 0 && base[0] == u'?') {
            uint64_t slash = 1;
            while (slash < bl && base[slash] != u'/') ++slash;
            char16_t folder[kMax + 1];
            int64_t fl = -1;
            if (!nqoscsidl(inst, base + 1, slash - 1, folder, kMax, &fl) || fl < 0) {
                report(inst, VXIOE_E_NONAME, ctx, base, int64_t(bl));
                return VXIOE_E_NONAME;
            }
            built.assign(folder, uint64_t(fl));
            built.append(base + slash, bl - slash);
            if (built.size() > kMax) {
                report(inst, VXIOE_E_TOOLONG, ctx, built);
                return VXIOE_E_TOOLONG;
            }
        } else {
            built.assign(base, bl);
        }
    }
    // Both branches above leave built at no more than kMax characters, so this unsigned
    // subtraction cannot wrap. The additions below keep room in step with what they append.
    room = kMax - built.size();

    uint64_t nl = name && nameLength > 0 ? wideTrimmedLength(name, uint64_t(nameLength)) : 0;
    uint64_t el = ext && extLength > 0 ? wideTrimmedLength(ext, uint64_t(extLength)) : 0;
    // These flags look at the lengths as given, not at the trimmed ones. A name trimmed to nothing
    // still gets the separator below, which is taken off again after the join when nothing follows
    // it.
    bool hasName = name && nameLength > 0, hasExt = ext && extLength > 0;
    std::u16string setAside;
    if (hasName || hasExt) {
        if (!built.empty() && built.back() != u'/') {
            // Two characters are needed: the separator and at least one of what follows it.
            if (room < 2) {
                report(inst, VXIOE_E_TOOLONG, ctx, built);
                return VXIOE_E_TOOLONG;
            }
            built.push_back(u'/');
            --room;
        }
        if (nl > room) {
            report(inst, VXIOE_E_TOOLONG, ctx, name, int64_t(nl));
            return VXIOE_E_TOOLONG;
        }
        std::u16string_view nv(name ? name : u"", nl);
        // "." and ".." are held back because normalising would fold them into the path. They are
        // put on again at the end, so "/a/b" with the name ".." gives "/a/b/..". With an extension
        // they are ordinary text. The base is not treated this way.
        if (!hasExt && (nv == u"." || nv == u"..")) {
            setAside.assign(nv);
        } else {
            built.append(nv);
            room -= nl;
        }
        if (hasExt) {
            // The first test keeps room - el from wrapping. The second asks for the dot and one
            // character to spare: with room 5 an extension of 3 fits, while one of 4 is refused.
            if (el > room || room - el < 2) {
                report(inst, VXIOE_E_TOOLONG, ctx, ext, int64_t(el));
                return VXIOE_E_TOOLONG;
            }
            built.push_back(u'.');
            built.append(ext, el);
        }
    }
    // One trailing slash is dropped, but the root "/" keeps its own.
    if (built.size() > 1 && built.back() == u'/') built.pop_back();
    // This happens when a base was given but trimmed to nothing, and neither a name nor an
    // extension followed.
    if (built.empty()) {
        report(inst, VXIOE_E_NONAME, ctx);
        return VXIOE_E_NONAME;
    }

    std::u16string text = built, result;
    int e = 0;
    // "!" is also a legal first character of a file name, so the text is first tried as it stands.
    // Only when nothing exists under that name is it read as a variable reference.
    if (text[0] == u'!') {
        std::u16string full;
        if (makeFull(expand(inst, text), full, &e)) {
            std::string b;
            struct stat st;
            // lstat makes a link count as existing even when its target is gone. A failed
            // conversion, a missing current directory or an overlong path is not reported here;
            // the text just goes on to be read as a reference.
            if (full.size() <= kMax + 1 && namesToBytes(full.data(), full.size(), b) &&
                ::lstat(b.c_str(), &st) == 0) {
                result = full;
            }
        }
        if (result.empty()) {
            size_t slash = text.find(u'/');
            // The variable's name starts after the "!", hence slash - 1 characters. "!DATA/in.txt"
            // becomes "%DATA%/in.txt", which the common expansion below then resolves.
            std::u16string var = text.substr(1, slash == std::u16string::npos ? std::u16string::npos : slash - 1);
            std::u16string rest = slash == std::u16string::npos ? u"" : text.substr(slash);
            text = u"%" + var + u"%" + rest;
        }
    }
    if (result.empty()) {
        std::u16string expanded = expand(inst, text);
        if (expanded.size() > kMax) {
            report(inst, VXIOE_E_TOOLONG, ctx, expanded);
            return VXIOE_E_TOOLONG;
        }
        // Success therefore does not promise an absolute path: with NOPE unset, "!NOPE/x" comes
        // back as "%NOPE%/x". lockdownRefuses refuses such a text while a lockdown is active.
        if (!expanded.empty() && expanded[0] == u'%') {
            result = expanded;  // a reference to a variable that is not set stays as it is
        } else {
            if (!makeFull(expanded, result, &e)) {
                reportSystemError(inst, e, ctx);
                return VXIOE_E_SYSTEM;
            }
            // A relative text can fit the limit and still exceed it once the current directory is
            // put in front, so the length is tested again after that.
            if (result.size() > kMax + 1) {
                report(inst, VXIOE_E_TOOLONG, ctx, result);
                return VXIOE_E_TOOLONG;
            }
        }
    }
    if (!setAside.empty()) {
        // A result that is the root already ends in "/", and a second one would give "//..".
        if (result.back() != u'/') result.push_back(u'/');
        result += setAside;
    }
    out = std::move(result);
    return VX_OK;
}

// The whole name is passed as the base, since only the base may start with a "?NAME" folder. This
// also means that a final "." or ".." is not held back but normalised with the rest.
vxStatus fullPathOf(vxioeInstance *inst, const char16_t *name, int64_t length,
                    std::u16string &full, const vxioeCallContext *ctx) {
    return fullPathString(inst, name, length, nullptr, 0, nullptr, 0, full, ctx);
}

// Converts a full path to the bytes the system calls take. A name without a byte form is reported
// here, so the caller only returns the status.
vxStatus pathBytes(vxioeInstance *inst, const std::u16string &full, std::string &out,
                   const vxioeCallContext *ctx) {
    if (namesToBytes(full.data(), full.size(), out)) return VX_OK;
    report(inst, VXIOE_E_BADNAME, ctx, full);
    return VXIOE_E_BADNAME;
}

// Answers only whether a lockdown is on. vxioeOpen uses it for command pipes, whose name is no
// path that lockdownRefuses could judge.
bool lockdownActive(vxioeInstance *inst) {
    vxmkLockdown *l = lockdownObject(inst);
    return l && l->isActive && vxmkLockdownIsActive(l);
}

bool lockdownRefuses(vxioeInstance *inst, const std::u16string &path, vxmkStatus *sink,
                     bool followLast) {
    vxmkLockdown *l = lockdownObject(inst);
    // Without an active lockdown nothing is refused, and the path is not examined at all. Once one
    // is active, a path that cannot be made absolute is refused too.
    if (!l || !l->isActive || !vxmkLockdownIsActive(l)) return false;
    // A path that still names an unset variable cannot be judged.
    if (unresolvedReference(inst, path)) return true;
    std::u16string lexical;
    int e = 0;
    if (!makeFull(path, lexical, &e)) return true;
    // The second word carries the status sink as an integer. The same request serves both
    // questions below.
    uint64_t request[2] = {0, reinterpret_cast<uint64_t>(sink)};
    if (vxmkLockdownIsPathRefused(l, request, lexical.data(), lexical.size()) != 0) return true;
    std::u16string physical;
    bool resolved;
    // With followLast false a link in the last place is judged under its own name and not by its
    // target, while links in the folders above it are still resolved. The root has no last
    // component to split off, so it takes this branch either way.
    if (followLast || lexical == u"/") {
        resolved = physicalPath(lexical, physical);
    } else {
        // For "/link/x" with /link pointing to /data, the parent resolves to "/data" and the path
        // to judge is "/data/x". For "/x" the slash is at 0 and the parent is the root.
        size_t slash = lexical.find_last_of(u'/');
        std::u16string parent = slash == 0 ? u"/" : lexical.substr(0, slash);
        resolved = physicalPath(parent, physical);
        if (resolved) physical = joinPath(physical, lexical.substr(slash + 1));
    }
    // The host is asked about the spelling first and about the real location second, because a
    // link can lead from an allowed folder into a refused one. The second question is skipped when
    // both texts are equal.
    if (resolved && physical != lexical &&
        vxmkLockdownIsPathRefused(l, request, physical.data(), physical.size()) != 0)
        return true;
    return false;
}

extern "C" {

// Returns the path as a terminated copy in the instance's pool, which the caller gives back with
// vxioeFreePath or vxioeFree. path is required and length is optional. Both are cleared before
// anything else is checked, so they are null and 0 after a failure. Exceptions end here as
// VX_E_NOMEM, since callers of a C function cannot handle them.
vxStatus vxioeFullPath(vxioeInstance *inst, const char16_t *base, int64_t baseLength,
                       const char16_t *name, int64_t nameLength, const char16_t *ext,
                       int64_t extLength, char16_t **path, int64_t *length,
                       vxioeCallContext *ctx) {
    try {
        if (path) *path = nullptr;
        if (length) *length = 0;
        if (!inst) return VXIOE_E_NOHANDLE;
        if (!path) {
            report(inst, VXIOE_E_NONAME, ctx);
            return VXIOE_E_NONAME;
        }
        std::u16string full;
        vxStatus st = fullPathString(inst, base, baseLength, name, nameLength, ext, extLength, full, ctx);
        if (st != VX_OK) return st;
        char16_t *copy = poolCopy(inst, inst->pool, full.data(), full.size());
        if (!copy) {
            report(inst, VX_E_NOMEM, ctx);
            return VX_E_NOMEM;
        }
        *path = copy;
        if (length) *length = int64_t(full.size());
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// A null path is accepted. The path must be a pointer this instance handed out, not one into the
// middle of a block.
vxStatus vxioeFreePath(vxioeInstance *inst, char16_t *path, vxioeCallContext *) {
    if (!inst) return VXIOE_E_NOHANDLE;
    if (path) vxmkPoolFree(inst->pool, path);
    return VX_OK;
}

// Frees one block at most: the first argument that is not null. It fits the four results of one
// vxioeSplitPath call in their order there, because they all point into the same block; separate
// blocks need a call each.
vxStatus vxioeFree(vxioeInstance *inst, void *a, void *b, void *c, void *d) {
    if (!inst) return VX_OK;
    void *first = a ? a : b ? b : c ? c : d;
    if (first) vxmkPoolFree(inst->pool, first);
    return VX_OK;
}

// Splits at the last "/" and the last "." without looking at the file system or normalising. Every
// output pointer is optional. The results share one pool copy, so they go by their lengths: for
// "/a/b.txt" the directory has length 2, but the text goes on behind it. When the path holds a
// "/", directory is the start of the block and the pointer needed to free it.
vxStatus vxioeSplitPath(vxioeInstance *inst, const char16_t *path, int64_t length,
                        char16_t **directory, int64_t *directoryLength, char16_t **fileName,
                        int64_t *fileNameLength, char16_t **baseName, int64_t *baseNameLength,
                        char16_t **extension, int64_t *extensionLength, vxioeCallContext *ctx) {
    auto clear = [&] {
        if (directory) *directory = nullptr;
        if (directoryLength) *directoryLength = 0;
        if (fileName) *fileName = nullptr;
        if (fileNameLength) *fileNameLength = 0;
        if (baseName) *baseName = nullptr;
        if (baseNameLength) *baseNameLength = 0;
        if (extension) *extension = nullptr;
        if (extensionLength) *extensionLength = 0;
    };
    clear();
    if (!path || length <= 0) return VXIOE_E_NONAME;
    if (!inst) return VXIOE_E_NOHANDLE;
    uint64_t n = uint64_t(length);
    char16_t *copy = poolCopy(inst, inst->pool, path, n);
    if (!copy) {
        report(inst, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    int64_t sep = -1;
    for (uint64_t i = n; i > 0; --i)
        if (copy[i - 1] == u'/') {
            sep = int64_t(i - 1);
            break;
        }
    if (sep >= 0) {
        // "/" keeps its separator; "/a/b/" becomes "/a/b".
        uint64_t dl = sep == 0 ? 1 : uint64_t(sep);
        if (directory) *directory = copy;
        if (directoryLength) *directoryLength = int64_t(dl);
    }
    // Without a separator sep is -1, so the file name starts at 0. For a path that ends in "/" fs
    // equals n, and the file name, base name and extension stay null.
    uint64_t fs = uint64_t(sep + 1);
    if (fs < n) {
        char16_t *file = copy + fs;
        uint64_t fl = n - fs;
        if (fileName) *fileName = file;
        if (fileNameLength) *fileNameLength = int64_t(fl);
        int64_t dot = -1;
        for (uint64_t i = fl; i > 0; --i)
            if (file[i - 1] == u'.') {
                dot = int64_t(i - 1);
                break;
            }
        if (baseName) *baseName = file;
        // The dot must have text on both sides. "a.tar.gz" has its last dot at 5 and gives "a.tar"
        // and "gz", while ".profile", "name." and ".." are base names without an extension.
        if (dot > 0 && uint64_t(dot) < fl - 1) {
            if (baseNameLength) *baseNameLength = dot;
            if (extension) *extension = file + dot + 1;
            if (extensionLength) *extensionLength = int64_t(fl) - dot - 1;
        } else if (baseNameLength) {
            *baseNameLength = int64_t(fl);
        }
    }
    // The copy's start is the directory when there is one, else the file
    // name: the first of the four results, which vxioeFree frees.
    return VX_OK;
}

// Makes up a name from a per-instance counter and the process id and turns it into a full path. It
// neither creates the file nor checks whether one exists. The path is owned and freed like that of
// vxioeFullPath.
vxStatus vxioeTempName(vxioeInstance *inst, const char16_t *directory, int64_t directoryLength,
                       const vxioeTempNameRequest *request, char16_t **path, int64_t *length,
                       vxioeCallContext *ctx) {
    try {
        if (path) *path = nullptr;
        if (length) *length = 0;
        if (!inst) return VXIOE_E_NOHANDLE;
        if (!request) {
            report(inst, VX_E_INVALID, ctx);
            return VX_E_INVALID;
        }
        // The counter moves on atomically before the request is checked, so threads sharing an
        // instance draw different numbers and a call that fails later still uses one up.
        uint64_t counter = atomicAdd(&inst->tempCounter, 1);
        int64_t pid = 0;
        uint64_t size = sizeof pid;
        vxStatus st = vxmkGetNamedValue(inst->kernel, u"host.process_id", 15, VX_NV_INTEGER, &pid, &size);
        if (st != VX_OK) {
            report(inst, st, ctx);
            return st;
        }
        const char16_t *ext = nullptr;
        int64_t extLength = 0;
        // The extension flag is tested first and can be combined with the host form, which then
        // gets the extension as well. A request with none of the three flags is refused.
        if (request->flags & VXIOE_TEMP_EXTENSION) {
            ext = request->extension;
            extLength = int64_t(request->extensionLength);
        } else if (!(request->flags & (VXIOE_TEMP_NO_EXTENSION | VXIOE_TEMP_HOST_FORM))) {
            report(inst, VXIOE_E_TEMPFORM, ctx);
            return VXIOE_E_TEMPFORM;
        }
        char16_t name[kMax + 1];
        uint64_t used = 0;
        if (request->flags & VXIOE_TEMP_HOST_FORM) {
            // Only the low 16 bits of the counter are shown, so this part repeats after 65536
            // names. Counter 26 and process id 4660 give "KIV_util001A00001234_" followed by the
            // host name.
            st = formatToBuffer(nullptr, u"KIV_util%04X%08X_%.*s", 0, name, kMax, &used,
                                unsigned(counter & 0xffff), unsigned(uint32_t(pid)),
                                int(inst->hostNameLength), inst->hostName);
        } else {
            // Here the process id is cut to 16 bits and the counter to 24. Prefix "tmp", process
            // id 4660 and counter 26 give "tmp123400001A". A null prefix is printed with length 0.
            st = formatToBuffer(nullptr, u"%.*s%04X%06X", 0, name, kMax, &used,
                                int(request->prefix ? request->prefixLength : 0),
                                request->prefix ? request->prefix : u"",
                                unsigned(pid & 0xffff), unsigned(counter & 0xffffff));
        }
        if (st != VX_OK) {
            report(inst, st, ctx);
            return st;
        }
        // The directory is passed as the base, so it may be a "?NAME" folder or a "!VAR"
        // reference, and a null one means the current directory.
        return vxioeFullPath(inst, directory, directoryLength, name, int64_t(used), ext, extLength,
                             path, length, nullptr);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

}  // extern "C"

}  // namespace ioe
