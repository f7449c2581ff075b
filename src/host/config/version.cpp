#include "host/config/version.hpp"
