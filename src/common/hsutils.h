// Small integer and string helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
