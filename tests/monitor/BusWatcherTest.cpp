#include "monitor/BusWatcher.h"

#include <gtest/gtest.h>
