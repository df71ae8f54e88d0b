/*
 * TestStateFolder.h - a state folder of its own for the running GoogleTest
 * test, so that tests of several programs run side by side: the folder
 * <temp>/<prefix>-<pid>-<suite>-<test>, emptied.
 *
 * Host test code.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

inline std::filesystem::path TestStateFolder(const std::string &Prefix)
{
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path Folder = std::filesystem::temp_directory_path() /
                                   (Prefix + "-" + std::to_string(getpid()) + "-" + Info->test_suite_name() + "-" +
                                    Info->name());
    std::filesystem::remove_all(Folder);
    return Folder;
}
