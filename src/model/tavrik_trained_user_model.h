// TavrikTrainedUserModel: the Gaussian mixture of one user or impostor state
// as floats, the form in which enrollment adapts it.
#pragma once

#include "containers/yrk_vector.h"

struct TavrikTrainedUserModel {
    yrk::vector<float> gconst;                 // per Gaussian, stored value / 16
    yrk::vector<yrk::vector<float>> means;     // per Gaussian, Du values, stored / 2048
    yrk::vector<yrk::vector<float>> invvars;   // per Gaussian, Du values, stored / 128
};
