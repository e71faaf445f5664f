#pragma once

#include "fake_gk_device.h"

// The fake device behind the process-wide GkInstance of the fake-device tests.
fake::Device& processDevice();
