#include "hsutils.h"
