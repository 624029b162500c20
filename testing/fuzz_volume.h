// The bare in-memory volume the record fuzz targets work in: version 3.1
// with the default upcase table, no device. Each target sets the geometry
// it fuzzes.
#pragma once

#include "attrs/unicode.h"
#include "core/volume.h"

namespace oak::testing {

inline Volume* fuzz_volume() {
  Volume* vol = vol_new();
  vol->version_major = 3;
  vol->version_minor = 1;
  vol->upcase_units = uni_make_default_upcase(&vol->upcase_table);
  return vol;
}

}  // namespace oak::testing
