#pragma once
// Names parameterised tests after the `name` field of their case.

#include <gtest/gtest.h>

#include <string>

namespace qbx::service::test {

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

}  // namespace qbx::service::test
