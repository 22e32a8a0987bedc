// Table-driven layer tests over the layer rig: a case builds its tensors and
// layer in a rig and says what one forward must give.
//
//   const LayerCase kCases[] = {{"name", [](LayerRig& r) { ...; return LayerExpect{y, want, dims}; }}};
//   class MyLayers : public ::testing::TestWithParam<LayerCase> {};
//   TEST_P(MyLayers, Forward) { run_layer_case(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Table, MyLayers, ::testing::ValuesIn(kCases), layer_case_name);
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/layer_rig.h"

struct LayerExpect {
    LayerExpect(int out_, std::vector<float> want_, std::vector<int32_t> dims_ = {}, int result_ = 0,
                std::vector<std::string> log_ = {})
        : out(out_), want(std::move(want_)), dims(std::move(dims_)), result(result_), log(std::move(log_)) {}
    int out;                       // output tensor index
    std::vector<float> want;       // its floats after the forward, bit for bit (empty: not checked)
    std::vector<int32_t> dims;     // its dims (empty: not checked)
    int result;                    // the forward's result
    std::vector<std::string> log;  // Kelvo messages that must appear; "" for none at all
};

struct LayerCase {
    const char* name;
    std::function<LayerExpect(LayerRig&)> build;
};

inline std::string layer_case_name(const ::testing::TestParamInfo<LayerCase>& info) {
    return "case" + std::to_string(info.index);
}

// Load, init and one forward, then the checks of the case.
inline void run_layer_case(const LayerCase& c) {
    SCOPED_TRACE(c.name);
    LayerRig rig;
    const LayerExpect e = c.build(rig);
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    EXPECT_EQ(rig.forward(), e.result);
    if (!e.dims.empty()) {
        const Tensor* t = rig.tensor(e.out);
        EXPECT_EQ(std::vector<int32_t>(t->dims, t->dims + t->ndim), e.dims);
    }
    if (!e.want.empty()) {
        const std::vector<float> got = rig.floats(e.out);
        ASSERT_EQ(got.size(), e.want.size());
        EXPECT_EQ(std::memcmp(got.data(), e.want.data(), got.size() * sizeof(float)), 0)
            << ::testing::PrintToString(got) << " vs " << ::testing::PrintToString(e.want);
    }
    for (const auto& m : e.log) {
        if (m.empty()) {
            EXPECT_EQ(rig.log().count(), 0u) << rig.log().text();
        } else {
            EXPECT_TRUE(rig.log().has(m)) << rig.log().text();
        }
    }
    if (e.result == 0) {
        EXPECT_EQ(rig.get()->frames, 1);
    }
}
