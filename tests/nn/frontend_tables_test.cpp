// The front-end tables against the formulas they come from.
#include <gtest/gtest.h>
#include <math.h>

#include "nn/frontend/mfcc.h"

namespace {

double mel(double f) { return 1127.0 * log(1.0 + f / 700.0); }

TEST(NnFrontendTables, WindowDctLifter) {
    for (int n = 0; n < 480; ++n)
        EXPECT_NEAR(hamming_window[n], 0.54 - 0.46 * cos(2.0 * M_PI * n / 479.0), 1.3e-4) << n;
    // The transform rows stand for orders 1 to 12, hence k + 1 in both formulas.
    for (int k = 0; k < 12; ++k) {
        for (int j = 0; j < 22; ++j)
            EXPECT_NEAR(dct_table[k][j], sqrt(2.0 / 22.0) * cos(M_PI * (k + 1) * (j + 0.5) / 22.0), 3e-5);
        EXPECT_NEAR(cepstrum_weights[k], 1.0 + 11.0 * sin(M_PI * (k + 1) / 22.0), 5e-4);
    }
    // The peak of the weighting: for k = 10 the sine is sin(pi / 2) = 1, which gives 1 + 11 = 12.
    EXPECT_NEAR(cepstrum_weights[10], 12.0, 5e-4);
}

TEST(NnFrontendTables, MelFilters22) {
    const int starts[22] = {1, 3, 6, 9, 13, 17, 21, 26, 32, 38, 45, 53, 62, 71, 82, 94, 107, 122, 139, 158, 179, 202};
    const int lens[22] = {5, 6, 7, 8, 8, 9, 11, 12, 13, 15, 17, 18, 20, 23, 25, 28, 32, 36, 40, 44, 49, 54};
    const double top = mel(8000.0);
    // The weights of all filters lie one after another in a single array, so each offset must be
    // the sum of the lengths before it. Filter 2 starts at 5 + 6 = 11.
    int offset = 0;
    for (int m = 0; m < 22; ++m) {
        EXPECT_EQ(mel_filter_start[m], starts[m]);
        EXPECT_EQ(mel_filter_len[m], lens[m]);
        EXPECT_EQ(mel_filter_offset[m], offset);
        const double lo = top * m / 23.0, c = top * (m + 1) / 23.0, hi = top * (m + 2) / 23.0;
        for (int i = 0; i < lens[m]; ++i) {
            const double x = mel(31.25 * (starts[m] + i));
            // A stored bin on or outside an edge would mean a wrong start or length, so the test
            // stops there instead of comparing weights.
            ASSERT_TRUE(x > lo && x < hi);
            const double w = x <= c ? (x - lo) / (c - lo) : (hi - x) / (hi - c);
            EXPECT_NEAR(mel_filter[offset + i], w, 1e-6);
        }
        offset += lens[m];
    }
    EXPECT_EQ(offset, 480);
}

TEST(NnFrontendTables, MelFilters40) {
    const double top = mel(8000.0);
    auto edge = [&](int j) { return 700.0 * (exp(top * j / 41.0 / 1127.0) - 1.0); };
    int offset = 0;
    for (int m = 0; m < 40; ++m) {
        EXPECT_EQ(mel_filter_offset_40[m], offset);
        const double lo = edge(m), c = edge(m + 1), hi = edge(m + 2);
        for (int k = 0; k <= 256; ++k) {
            const double f = 31.25 * k;
            const double w = std::max(0.0, std::min((f - lo) / (c - lo), (hi - f) / (hi - c)));
            // Position inside the stored filter. Bins that fall outside it must have a reference
            // weight of exactly 0, so a filter stored too short is found as well.
            const int i = k - mel_filter_start_40[m];
            if (i >= 0 && i < mel_filter_len_40[m])
                EXPECT_NEAR(mel_filter_40[offset + i], w, 1e-6) << m << " " << k;
            else
                EXPECT_EQ(w, 0.0) << m << " " << k;
        }
        // The first stored weight must be positive, so no filter begins with a padding zero.
        EXPECT_GT(mel_filter_40[offset], 0.0f);
        offset += mel_filter_len_40[m];
    }
    // The last filter reaches bin 256, at 8000 Hz, one bin further than the 22-channel bank, which
    // ends at 202 + 54 = 256.
    EXPECT_EQ(mel_filter_start_40[39] + mel_filter_len_40[39], 257);
    EXPECT_EQ(offset, 494);
}

}  // namespace
