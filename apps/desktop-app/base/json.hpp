#pragma once
// The JSON layer: strict parsing (json_reader.hpp), declared records (json_record.hpp) and
// writers with a fixed member order or canonical order (json_writer.hpp).
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
