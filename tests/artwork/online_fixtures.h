/*
 * Locates the stored JSON answers in the source tree, reads them as text and parses them into
 * values for the artwork tests.
 */
#pragma once
// The hand-written answers of the online services under tests/fixtures/online.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json_fields.h"
#include "support/temp_env.h"

namespace velquin::testing {

inline std::filesystem::path online_fixture_path(const std::string& name) {
  return std::filesystem::path(VELQUIN_SOURCE_DIR) / "tests" / "fixtures" / "online" / name;
}

inline std::string fixture_text(const std::string& name) { return read_file(online_fixture_path(name)); }

inline json_fields::Value fixture(const std::string& name) {
  auto parsed = json_fields::parse(fixture_text(name));
  // Marks the running test as failed without stopping it; the caller then goes on with a
  // default-constructed value.
  if (!parsed) ADD_FAILURE() << name << ": " << parsed.error();
  return parsed.value_or(json_fields::Value());
}

}  // namespace velquin::testing
