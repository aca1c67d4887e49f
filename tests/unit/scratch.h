// A scratch directory for one test: made with mkdtemp in the build tree,
// entered in SetUp, removed in TearDown. Optionally a private /tmp, for code
// whose paths are fixed below /tmp/.uci.
#pragma once

#include "files.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives this test process its own /tmp: every test runs in a process of its
// own under CTest, so nothing is left on the machine's /tmp.
inline bool private_tmp_taken = false;

inline bool private_tmp()
{
    if (!private_tmp_taken) {
        private_tmp_taken = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
    }
    return private_tmp_taken;
}

class scratch_test : public ::testing::Test {
protected:
    std::string dir;  // holds bin/ (the working directory) and data/
    int old_cwd = -1;  // by descriptor: a private /tmp may hide its path

    void SetUp() override
    {
        old_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(old_cwd, 0);
        // Once /tmp is private the build tree may lie hidden below it, and
        // the private /tmp goes away with this process anyway.
        std::string base = private_tmp_taken ? "/tmp" : SCRATCH_ROOT;
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::string templ = base + "/watchd-test-XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr) << templ;
        dir = templ;
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/data").c_str(), 0755), 0);
        ASSERT_EQ(chdir((dir + "/bin").c_str()), 0);
    }

    void TearDown() override
    {
        ASSERT_EQ(fchdir(old_cwd), 0);
        close(old_cwd);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ASSERT_FALSE(ec) << dir << ": " << ec.message();
    }
};
