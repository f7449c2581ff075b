#include "host/version.hpp"
