// Configuration and credentials: the library's own file ($HOME/.vxs3.conf),
// the environment (AWS_* through the kernel's "OSENV." names) and the storage
// service's command-line files ($HOME/.aws/credentials and $HOME/.aws/config,
// or AWS_CONFIG_FILE) with a default or named profile.
//
// Precedence, highest first: .vxs3.conf, the environment, the credentials
// file, the configuration file.  The key id, secret and session token travel
// as one set: all three come from the first source that has a key id, so a
// secret or token of another key pair never pairs with it.  Only when no
// source has a key id are a secret and a token taken, each from the first
// source that has one.  The region is taken from the first source that has
// it.  An empty value counts as no value.  Secrets are never logged.
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "vxs3internal.h"
#include "vxs3sign.h"

namespace {

using std::string;

constexpr vxStatus kNotFound = VX_CONFIG_E_NOTFOUND;

// What one source offers.
struct Source {
    std::optional<string> keyId, secret, token, region;
};

// A file object, released at the end of the scope.
struct ConfigFile {
    VXConfigFile *file = nullptr;
    ConfigFile() = default;
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;
    ~ConfigFile() {
        if (file) vxObjectRelease(file);
    }
};

// Overwrites a text that held a secret before it goes.
void wipe(std::optional<string> &s) {
    if (!s) return;
    vxs3sign::wipe(*s);
    s.reset();
}

struct Secrets {
    std::vector<Source *> sources;
    ~Secrets() {
        for (Source *s : sources) {
            wipe(s->keyId);
            wipe(s->secret);
            wipe(s->token);
        }
    }
};

std::optional<string> lookup(VXInstance *vi, const void *sectionOrFile, const char *name) {
    if (!sectionOrFile) return std::nullopt;
    const char *value = nullptr;
    uint64_t length = 0;
    if (!vi->vxConfigGet(vi, sectionOrFile, name, UINT64_MAX, &value, &length) || !value ||
        length == 0)
        return std::nullopt;
    return string(value, length);
}

void fromSection(VXInstance *vi, const VXConfigSection *section, Source &out) {
    if (!section) return;
    out.keyId = lookup(vi, section, "aws_access_key_id");
    out.secret = lookup(vi, section, "aws_secret_access_key");
    out.token = lookup(vi, section, "aws_session_token");
    out.region = lookup(vi, section, "region");
}

vxStatus readFile(vxs3Instance *inst, vxmkPool *pool, const string &path, ConfigFile &file,
                  int32_t *line) {
    int32_t at = 0;
    VXInstance *vi = inst->instanceInterface;
    vxStatus st = vi->vxInstanceReadConfigFile(vi, pool, path.c_str(), &at, &file.file);
    if (st != VX_OK) {
        file.file = nullptr;
        if (line && at) *line = at;
    }
    return st;
}

std::optional<string> envValue(std::u16string_view name, vxStatus &status) {
    string value;
    vxStatus st = VX_OK;
    if (!vxs3lib::readEnvironment(name, value, &st)) {
        if (st != VX_OK) status = st;
        return std::nullopt;
    }
    return value;
}

bool nonEmpty(const std::optional<string> &s) { return s && !s->empty(); }

// The profile folder: $HOME, else the password database.
bool homeFolder(string &home) {
    home.clear();
    if (vxs3lib::readEnvironment(u"HOME", home) && !home.empty()) return true;
    home.clear();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw{};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        home = found->pw_dir;
        return true;
    }
    return false;
}

// The service's part: environment, credentials file and configuration file.
vxStatus servicePart(vxs3Instance *inst, vxmkPool *pool, const char *awsConfigPath,
                     const char *profile, Source &env, Source &credentials, Source &config,
                     int32_t *line) {
    VXInstance *vi = inst->instanceInterface;
    vxStatus st = VX_OK;

    // The environment map.
    // AWS_REGION and AWS_PROFILE are read first, then the older
    // AWS_DEFAULT_* names, as the service's own tools read them.
    std::optional<string> configFile = envValue(u"AWS_CONFIG_FILE", st);
    std::optional<string> credentialsFile = envValue(u"AWS_SHARED_CREDENTIALS_FILE", st);
    env.keyId = envValue(u"AWS_ACCESS_KEY_ID", st);
    env.secret = envValue(u"AWS_SECRET_ACCESS_KEY", st);
    env.token = envValue(u"AWS_SESSION_TOKEN", st);
    env.region = envValue(u"AWS_REGION", st);
    if (!nonEmpty(env.region)) env.region = envValue(u"AWS_DEFAULT_REGION", st);
    std::optional<string> envProfile = envValue(u"AWS_PROFILE", st);
    if (!nonEmpty(envProfile)) envProfile = envValue(u"AWS_DEFAULT_PROFILE", st);
    if (st != VX_OK) return st;
    for (auto *v : {&env.keyId, &env.secret, &env.token, &env.region})
        if (!nonEmpty(*v)) v->reset();

    string home;
    if (!homeFolder(home)) return VXS3_E_NO_USER_HOME;
    const string defaultConfig = home + "/.aws/config";
    const string defaultCredentials = home + "/.aws/credentials";

    // The configuration file.
    ConfigFile configData;
    if (awsConfigPath) {
        st = readFile(inst, pool, awsConfigPath, configData, line);
        if (st == VX_CONFIG_E_NOSECTION) return VXS3_E_AWSCONF_NO_SECTION;
        if (st == VX_CONFIG_E_BADLINE) return VXS3_E_AWSCONF_NO_VALUE;
        if (st != VX_OK) return VXS3_E_AWSCONF_NOTATPATH;
    } else {
        st = readFile(inst, pool, nonEmpty(configFile) ? *configFile : defaultConfig, configData,
                      line);
        if (st == VX_CONFIG_E_NOSECTION) return VXS3_E_AWSCONF_NO_SECTION;
        if (st == VX_CONFIG_E_BADLINE) return VXS3_E_AWSCONF_NO_VALUE;
    }

    // The credentials file.
    ConfigFile credentialData;
    st = readFile(inst, pool, nonEmpty(credentialsFile) ? *credentialsFile : defaultCredentials,
                  credentialData, line);
    if (st == VX_CONFIG_E_NOSECTION) return VXS3_E_AWSCRED_NO_SECTION;
    if (st == VX_CONFIG_E_BADLINE) return VXS3_E_AWSCRED_NO_VALUE;

    // The sections.  A named profile is "[profile NAME]" in the configuration
    // file and "[NAME]" in the credentials file, however it was named.
    string name = "default";
    bool named = false;
    if (profile && *profile) {
        name = profile;
        named = true;
    } else if (nonEmpty(envProfile)) {
        name = *envProfile;
        named = true;
    }
    const string configSection = named ? "profile " + name : name;
    const VXConfigSection *cs =
        configData.file
            ? vi->vxConfigSection(vi, configData.file, configSection.data(), configSection.size())
            : nullptr;
    // The default profile named explicitly: its configuration section is
    // usually plain "[default]".
    if (!cs && named && name == "default" && configData.file)
        cs = vi->vxConfigSection(vi, configData.file, name.data(), name.size());
    const VXConfigSection *rs =
        credentialData.file
            ? vi->vxConfigSection(vi, credentialData.file, name.data(), name.size())
            : nullptr;
    if (named && !cs && !rs) return VXS3_E_AWSCONF_UNKNOWN_PROFILE;
    fromSection(vi, rs, credentials);
    fromSection(vi, cs, config);
    return VX_OK;
}

vxStatus newOut(vxs3Instance *inst, vxmkPool *pool, const std::optional<string> &value,
                VXU8String **out) {
    *out = nullptr;
    if (!value) return VX_OK;
    *out = vxs3lib::newString(inst, pool, *value);
    return *out ? VX_OK : VX_E_NOMEM;
}

vxStatus readConfig(vxs3Instance *inst, vxmkPool *pool, const char *confPath,
                    const char *awsConfigPath, const char *profile, uint8_t *ssl,
                    VXU8String **keyId, VXU8String **secret, VXU8String **sessionToken,
                    VXU8String **region, vxStatus *detail, int32_t *line) {
    Source env, credentials, config, own;
    Secrets guard{{&env, &credentials, &config, &own}};

    // The service's environment, credentials file and configuration file.
    vxStatus st = servicePart(inst, pool, awsConfigPath, profile, env, credentials, config, line);
    if (st != VX_OK) {
        if (detail) *detail = st;
        return VXS3_E_AWS_CONF_FAIL;
    }

    // The library's own file.
    ConfigFile ownFile;
    if (confPath) {
        st = readFile(inst, pool, confPath, ownFile, line);
        if (st != VX_OK) return st;
    } else {
        VXU8String *path = nullptr;
        st = vxs3ConfigPath(inst, pool, &path);
        if (st != VX_OK) return st;
        string p(path->chars, path->length);
        vxObjectRelease(path);
        st = readFile(inst, pool, p, ownFile, line);
        if (st != VX_OK && st != kNotFound) {
            if (detail) *detail = st;
            return VXS3_E_CONF_FAIL;
        }
        if (st == kNotFound && line) *line = 0;
    }

    // What the library's file says.
    VXInstance *vi = inst->instanceInterface;
    uint8_t sslValue = ssl ? *ssl : 0;
    if (ownFile.file) {
        if (auto v = lookup(vi, ownFile.file, "ssl")) {
            sslValue = equalNoCase(v->data(), v->size(), "true", 4) ||
                               equalNoCase(v->data(), v->size(), "yes", 3)
                           ? 1
                           : 0;
        } else {
            const char *value = nullptr;
            uint64_t length = 0;
            // "ssl =" with an empty value is still the key: it turns SSL off.
            if (vi->vxConfigGet(vi, ownFile.file, "ssl", UINT64_MAX, &value, &length))
                sslValue = 0;
        }
        own.keyId = lookup(vi, ownFile.file, "keyId");
        own.secret = lookup(vi, ownFile.file, "secret");
        own.token = lookup(vi, ownFile.file, "sessionToken");
        own.region = lookup(vi, ownFile.file, "region");
    }

    // The credential set and the region, by precedence.  A profile named by
    // the caller wins over the environment's keys.
    const bool namedProfile = profile && *profile;
    const Source *order[] = {&own, namedProfile ? &credentials : &env,
                             namedProfile ? &config : &credentials, namedProfile ? &env : &config};
    Source result;
    const Source *setFrom = nullptr;
    for (const Source *s : order)
        if (s->keyId) {
            setFrom = s;
            break;
        }
    if (setFrom) {
        result.keyId = setFrom->keyId;
        result.secret = setFrom->secret;
        result.token = setFrom->token;
    } else {
        for (const Source *s : order)
            if (!result.secret && s->secret) result.secret = s->secret;
        for (const Source *s : order)
            if (!result.token && s->token) result.token = s->token;
    }
    for (const Source *s : order)
        if (!result.region && s->region) result.region = s->region;
    Secrets resultGuard{{&result}};

    // The values handed out (all or none).
    VXU8String *outs[4] = {nullptr, nullptr, nullptr, nullptr};
    st = newOut(inst, pool, result.keyId, &outs[0]);
    if (st == VX_OK) st = newOut(inst, pool, result.secret, &outs[1]);
    if (st == VX_OK) st = newOut(inst, pool, result.token, &outs[2]);
    if (st == VX_OK) st = newOut(inst, pool, result.region, &outs[3]);
    if (st != VX_OK) {
        vxs3lib::drop(outs[0]);
        vxs3lib::dropSecret(outs[1]);
        vxs3lib::dropSecret(outs[2]);
        vxs3lib::drop(outs[3]);
        return st;
    }
    if (ssl) *ssl = sslValue;
    VXU8String **targets[4] = {keyId, secret, sessionToken, region};
    for (int i = 0; i < 4; ++i) {
        if (targets[i]) {
            *targets[i] = outs[i];
        } else if (i == 1 || i == 2) {
            vxs3lib::dropSecret(outs[i]);
        } else {
            vxs3lib::drop(outs[i]);
        }
    }
    return VX_OK;
}

}  // namespace

vxStatus vxs3ReadConfig(vxs3Instance *inst, vxmkPool *pool, const char *confPath,
                        const char *awsConfigPath, const char *profile, uint8_t *ssl,
                        VXU8String **keyId, VXU8String **secret, VXU8String **sessionToken,
                        VXU8String **region, vxStatus *detail, int32_t *line) {
    for (VXU8String **o : {keyId, secret, sessionToken, region})
        if (o) *o = nullptr;
    if (detail) *detail = VX_OK;
    if (line) *line = 0;
    if (!inst || !pool || !inst->instanceInterface) return VX_E_INVALID;
    try {
        return readConfig(inst, pool, confPath, awsConfigPath, profile, ssl, keyId, secret,
                          sessionToken, region, detail, line);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxs3ConfigPath(vxs3Instance *inst, vxmkPool *pool, VXU8String **path) {
    if (path) *path = nullptr;
    if (!inst || !pool || !path) return VX_E_INVALID;
    try {
        string home;
        if (!homeFolder(home)) return VXS3_E_NO_USER_HOME;
        home += "/.vxs3.conf";
        *path = vxs3lib::newString(inst, pool, home);
        return *path ? VX_OK : VXS3_E_NO_USER_HOME;
    } catch (...) {
        return VXS3_E_NO_USER_HOME;
    }
}
