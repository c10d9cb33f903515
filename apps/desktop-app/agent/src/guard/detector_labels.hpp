#pragma once
// The words a notification uses for a detector type.
#include <string_view>

namespace tessaryn {

// An unknown type is shown unchanged.
std::string_view detector_type_label(std::string_view type);

}  // namespace tessaryn
