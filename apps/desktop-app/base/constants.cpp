#include "base/constants.hpp"
