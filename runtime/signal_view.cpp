// SPDX-License-Identifier: MIT
#include "runtime/signal_view.h"

namespace runtime {

signal_view signals;

}  // namespace runtime
