// What the tool knows of the movie source filter: its class id and its two
// private interfaces, as the filter publishes them.
#pragma once

#include "filter/IQTSrc.h"
