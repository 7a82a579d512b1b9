// Owners of the PCRE2 objects that live only inside the engine's .cc files.
// Include this instead of pcre2.h; never from a header.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/c_ptr.h"

using pcre2_match_data_ptr = c_ptr<pcre2_match_data, pcre2_match_data_free>;
using pcre2_code_owner = c_ptr<pcre2_code, pcre2_code_free>;
