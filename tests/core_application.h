#pragma once
// Cameras are QObjects: tests that use them get one application object for
// the whole run, gone before the program's static objects are.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

class CoreApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "solvane_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

inline const auto* const kCoreApplication = ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);
