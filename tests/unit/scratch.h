// A scratch directory for one test: made in the build tree (in the private
// /tmp once the test took one, see test.h), entered in SetUp, removed in
// TearDown.
#pragma once

#include "test.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
        std::string parent = private_tmp_taken ? "/tmp" : SCRATCH_ROOT;
        dir = make_scratch_dir(parent);
        ASSERT_NE(dir, "") << parent;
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
