// Vendor-signed upgrade packages against the real watchd, usign and tar: with
// a key in keys/, a package goes in only with a signature usign accepts from
// it; any other is refused with one line, and the plugin, the Lua package and
// the record stay byte for byte as they were. Without keys, nothing changes.
// usign is WATCHD_TEST_USIGN (scripts/test builds it from OpenWrt's source),
// else the one on the PATH, as on the router.
#include "fixture.h"
#include "tar_builder.h"

static std::string usign_binary()
{
    const char *given = getenv("WATCHD_TEST_USIGN");
    if (given != nullptr && given[0] != '\0')
        return given;
    std::string found = command_output("command -v usign");
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    return found;
}

struct signed_case {
    const char *name;
    int code;             // 130 or 131
    const char *keys;     // keys/: "signer" (its key under its fingerprint), "misnamed"
                          // (its key under another name), "empty", "none" (no folder)
    const char *sig;      // "good", "none", "other" (by a key not in keys/), "tampered"
                          // (the package changed after signing), "short", "garbage"
    bool usign_on_path;
    const char *refusal;  // the console line after the package's path; "" when it goes in
};

static void PrintTo(const signed_case &c, std::ostream *os) { *os << c.name; }

static const char NO_KEY[] = ": its signature is by no key in keys/ or does not match it";

static const std::vector<signed_case> &signed_cases()
{
    static const std::vector<signed_case> cases = {
        {"PluginWithAGoodSignatureGoesIn", 130, "signer", "good", true, ""},
        {"LuaPackageWithAGoodSignatureGoesIn", 131, "signer", "good", true, ""},
        {"NoSignature", 130, "signer", "none", true,
         " has no signature /tmp/.uci//vqupgrade.tgz.sig"},
        {"LuaPackageWithNoSignature", 131, "signer", "none", true,
         " has no signature /tmp/.uci//vqupgrade.tgz.sig"},
        {"SignedByAnotherKey", 130, "signer", "other", true, NO_KEY},
        {"ChangedAfterSigning", 130, "signer", "tampered", true, NO_KEY},
        {"LuaPackageChangedAfterSigning", 131, "signer", "tampered", true, NO_KEY},
        {"SignatureCutShort", 130, "signer", "short", true, NO_KEY},
        {"SignatureOfGarbage", 130, "signer", "garbage", true, NO_KEY},
        {"KeyNotNamedByItsFingerprint", 130, "misnamed", "good", true, NO_KEY},
        {"UsignMissingWhileKeysAreThere", 130, "signer", "good", false, ": usign is not installed"},
        // Without keys the status does not matter: the Lua package's copy
        // syncs one file, where a plugin's tar syncs the whole file system,
        // which on a loaded router's flash takes seconds.
        {"NoKeysFolderTakesUnsignedPackages", 131, "none", "none", false, ""},
        {"NoKeysFolderDropsAStraySignature", 131, "none", "garbage", false, ""},
        {"EmptyKeysFolderTakesUnsignedPackages", 131, "empty", "none", false, ""},
    };
    return cases;
}

class SignedPackage : public ArchiveInstall, public testing::WithParamInterface<signed_case> {
protected:
    std::string usign;
    std::string work;  // keys and signing, outside what watchd sees

    void sign(const std::string &secret, const std::string &file)
    {
        ASSERT_EQ(system(("'" + usign + "' -S -m '" + file + "' -s '" + secret + "' -x '" + file + ".sig'").c_str()),
                  0);
    }
    // A key pair under work/<name>.pub and .sec; its fingerprint.
    std::string key_pair(const std::string &name)
    {
        std::string pub = work + "/" + name + ".pub", sec = work + "/" + name + ".sec";
        if (system(("'" + usign + "' -G -c 'watchd test' -p '" + pub + "' -s '" + sec + "'").c_str()) != 0)
            return "";
        std::string fingerprint = command_output("'" + usign + "' -F -p '" + pub + "'");
        while (!fingerprint.empty() && fingerprint.back() == '\n')
            fingerprint.pop_back();
        return fingerprint;
    }
};

TEST_P(SignedPackage, GoesInOnlyWithAGoodSignatureWhenKeysAreThere)
{
    const signed_case &c = GetParam();
    usign = usign_binary();
    if (usign.empty())
        GTEST_SKIP() << "no usign: scripts/test builds it from OpenWrt's source in ../shared/third-party";
    work = sb.root + "/signing";
    ASSERT_EQ(system(("mkdir -p '" + work + "' '" + sb.uci + "' '" + sb.data + "'").c_str()), 0);
    config_programs({"eng"});
    sandbox_program(&sb, "eng", {"offer " + std::to_string(c.code) + " pkg.tgz", "run"});

    // The package: a plugin with the program in it, or a Lua package.
    const std::string package = sb.bin + "/pkg.tgz";
    const std::string lua = "lua package bytes";
    std::string bytes = c.code == 130 ? gzip_of(tar_of({{.name = "plugin.so", .data = "new plugin"},
                                                         {.name = "eng", .data = read_file(sb.bin + "/eng"),
                                                          .mode = 0755}}))
                                      : lua;
    const std::string signer = key_pair("signer");
    const std::string other = key_pair("other");
    ASSERT_NE(signer, "");
    ASSERT_NE(other, "");
    ASSERT_TRUE(write_file(package, bytes));
    const std::string sig = std::string(c.sig);
    if (sig == "good" || sig == "tampered")
        sign(work + "/signer.sec", package);
    else if (sig == "other")
        sign(work + "/other.sec", package);
    else if (sig == "garbage")
        ASSERT_TRUE(write_file(package + ".sig", "untrusted comment: none\nbm90IGEgc2lnbmF0dXJl\n"));
    else if (sig == "short") {
        sign(work + "/signer.sec", package);
        std::string whole = read_file(package + ".sig");
        ASSERT_TRUE(write_file(package + ".sig", whole.substr(0, whole.size() / 2)));
    }
    if (sig == "tampered")
        ASSERT_TRUE(write_file(package, c.code == 130 ? gzip_of(tar_of({{.name = "plugin.so", .data = "evil"}}))
                                                      : lua + " and more"));

    const std::string keys = std::string(c.keys);
    if (keys != "none")
        ASSERT_EQ(mkdir((sb.bin + "/keys").c_str(), 0755), 0);
    if (keys == "signer")
        ASSERT_TRUE(write_file(sb.bin + "/keys/" + signer, read_file(work + "/signer.pub")));
    else if (keys == "misnamed")
        ASSERT_TRUE(write_file(sb.bin + "/keys/vendor.pub", read_file(work + "/signer.pub")));

    // What an earlier install left: all of it must survive a refusal.
    const std::string old_record = R"({"version":"1"})";
    ASSERT_TRUE(write_file(sb.data + "/plugin.so", "old plugin"));
    ASSERT_TRUE(write_file(sb.data + "/psec", "old psec"));
    ASSERT_TRUE(write_file(sb.data + "/.bootchk", old_record));

    // watchd's PATH: usign on it or not, and the tools it runs.
    std::string setup;
    if (!c.usign_on_path) {
        setup = "mkdir -p \"$ROOT/path\" || exit 99\n"
                "for t in env sh killall tar gzip; do ln -s \"$(command -v $t)\" \"$ROOT/path/$t\" || exit 99; done\n"
                "export PATH=\"$ROOT/path\"\n";
    } else if (getenv("WATCHD_TEST_USIGN") != nullptr) {
        ASSERT_EQ(system(("mkdir -p '" + sb.root + "/tools' && cp '" + usign + "' '" + sb.root + "/tools/usign'")
                             .c_str()),
                  0);
        setup = "export PATH=\"$ROOT/tools:$PATH\"\n";
    }
    sandbox_start(&sb, {.setup = setup});
    ASSERT_TRUE(started("eng", 2));

    strings refused, want;
    for (const std::string &line : lines_of(console(&sb)))
        if (line.rfind("upgrade", 0) == 0)
            refused.push_back(line);
    if (c.refusal[0] != '\0')
        want.push_back("upgrade refused: /tmp/.uci//vqupgrade.tgz" + std::string(c.refusal));
    EXPECT_EQ(refused, want) << console(&sb);
    EXPECT_FALSE(file_exists(sb.uci + "/vqupgrade.tgz"));
    EXPECT_FALSE(file_exists(sb.uci + "/vqupgrade.tgz.sig"));
    std::string restarted = starts(&sb, "eng")[1];
    if (c.refusal[0] != '\0') {
        EXPECT_EQ(read_file(sb.data + "/plugin.so"), "old plugin");
        EXPECT_EQ(read_file(sb.data + "/psec"), "old psec");
        EXPECT_EQ(record(), old_record);
        EXPECT_EQ(restarted.rfind("eng -r " + std::to_string(c.code), 0), 0u) << restarted;
    } else if (c.code == 130) {
        EXPECT_EQ(read_file(sb.data + "/plugin.so"), "new plugin");
        EXPECT_EQ(record(), R"({"version":"1","plugindata":1})");
        EXPECT_EQ(restarted.rfind("../data//eng -r 130", 0), 0u) << restarted;
    } else {
        EXPECT_EQ(read_file(sb.data + "/psec"), lua);
        EXPECT_EQ(record(), R"({"version":"1","luadata":1})");
        EXPECT_EQ(restarted.rfind("eng -r 131", 0), 0u) << restarted;
    }
}

INSTANTIATE_TEST_SUITE_P(, SignedPackage, testing::ValuesIn(signed_cases()),
                         [](const testing::TestParamInfo<signed_case> &info) { return info.param.name; });
