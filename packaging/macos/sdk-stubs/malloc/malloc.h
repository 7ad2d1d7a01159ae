// malloc/malloc.h, macOS SDK: malloc_zone_pressure_relief (macOS 10.7),
// which asks a zone (every zone when null) to give back free memory up to
// `goal` bytes (as much as it can when 0) and answers the bytes released.
#pragma once
#include <stddef.h>

typedef struct _malloc_zone_t malloc_zone_t;

extern "C" {
size_t malloc_zone_pressure_relief(malloc_zone_t* zone, size_t goal);
}
