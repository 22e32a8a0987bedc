// Capture of the Android log for tests: linking this support library
// replaces the platform layer's __android_log_print with one that also keeps
// what was logged (declared in platform/android_log.h).
#pragma once

#include "platform/android_log.h"
