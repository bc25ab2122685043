// The generic value tree lives in its own package so that the geo and
// numeric helpers that read values can sit below the mapping walk.
#ifndef KORVI_MAPPING_VALUE_H_
#define KORVI_MAPPING_VALUE_H_

#include "korvi/mapping/value/value.h"

#endif  // KORVI_MAPPING_VALUE_H_
