// GoogleTest fixture base: one fake farm for a whole suite (each start costs a Python process), reset before every
// test. A derived SetUp calls FarmSuite::SetUp first.
#pragma once

#include <gtest/gtest.h>

#include "FakeFarm.h"

namespace transfer {

class FarmSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { farm_ = new FakeFarm(); }
    static void TearDownTestSuite() {
        delete farm_;
        farm_ = nullptr;
    }
    void SetUp() override { farm_->Reset(); }

    inline static FakeFarm* farm_ = nullptr;
};

}  // namespace transfer
