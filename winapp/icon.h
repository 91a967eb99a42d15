#pragma once

#include "handles.h"

namespace quorvane::win {

// The program's icon: the form description's 32 x 32 picture in 16 colours, transparent where
// the picture is.
IconHandle CreateQuorvaneIcon();

}  // namespace quorvane::win
