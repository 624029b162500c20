// A fixture image made once per test program and kept as bytes, so that
// every test can work on a fresh copy of the same volume.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "testing/fixture_volume.h"
#include "testing/temp_file.h"

namespace oak::testing {

struct FixtureImage {
  std::unique_ptr<TempFile> img;
  FixtureVolume fv;
  std::vector<u8> bytes;
};

// Makes the fixture image of `seed` with `oakform` (of `size` bytes,
// formatted with `format_args`); `prepare`, when given, changes the
// unmounted image (and what `fv` records of it) before its bytes are kept.
// Never null; a failure is a test failure.
inline FixtureImage* make_fixture_image(
    const std::string& oakform, u64 seed,
    const std::function<void(FixtureImage*)>& prepare = {},
    s64 size = 16 << 20, const std::vector<std::string>& format_args = {}) {
  // Held until the test program ends, when the image file goes with it
  // (every test case is a program of its own under ctest: a fixture left
  // behind by each filled the scratch disk).
  static std::vector<std::unique_ptr<FixtureImage>> made;
  made.push_back(std::make_unique<FixtureImage>());
  FixtureImage* fx = made.back().get();
  std::string why;
  fx->img = fixture_image(oakform, seed, &fx->fv, &why, size, format_args);
  EXPECT_TRUE(fx->img) << why;
  if (!fx->img) return fx;
  if (prepare) prepare(fx);
  fx->bytes = fx->img->read_all();
  return fx;
}

// A new temporary image holding `bytes`.
inline std::unique_ptr<TempFile> image_copy(const std::vector<u8>& bytes,
                                            const char* prefix) {
  auto img = std::make_unique<TempFile>(static_cast<s64>(bytes.size()), prefix);
  img->write(0, bytes.data(), static_cast<s64>(bytes.size()));
  return img;
}

}  // namespace oak::testing
