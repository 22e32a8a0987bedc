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
    int init = 0;                  // the init's result; no forward runs when it is not 0
    int forwards = 1;              // forwards run, each with the result above; want is checked after the last
};

struct LayerCase {
    const char* name;
    std::function<LayerExpect(LayerRig&)> build;
    // Runs after load, before init (for fields the record writers leave).
    std::function<void(LayerRig&)> after_load = nullptr;
};

inline std::string layer_case_name(const ::testing::TestParamInfo<LayerCase>& info) {
    return "case" + std::to_string(info.index);
}

// Load, init and the forwards, then the checks of the case.
inline void run_layer_case(const LayerCase& c) {
    SCOPED_TRACE(c.name);
    LayerRig rig;
    const LayerExpect e = c.build(rig);
    ASSERT_NE(rig.load(), nullptr);
    if (c.after_load) c.after_load(rig);
    const int init = rig.init();
    if (e.init != 0) {
        EXPECT_EQ(init, e.init);
    } else {
        for (int i = 0; i < e.forwards; ++i) EXPECT_EQ(rig.forward(), e.result) << "forward " << i;
    }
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
    if (e.init == 0 && e.result == 0) {
        EXPECT_EQ(rig.get()->frames, e.forwards);
    }
}

// A case whose init must refuse (1), logging the given messages.
inline LayerExpect init_refused(int out, std::vector<std::string> log) {
    LayerExpect e(out, {}, {}, 0, std::move(log));
    e.init = 1;
    return e;
}

// n floats from start in steps of step.
inline std::vector<float> iota_floats(int n, float start, float step) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + step * i;
    return v;
}
