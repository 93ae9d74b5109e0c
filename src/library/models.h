#pragma once
// The plain records of the library and of the jobs, with their JSON writers
// and strict row readers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace velquin::models {

}  // namespace velquin::models
