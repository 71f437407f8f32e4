#pragma once

namespace zarn {
// Resources compiled into a static library are dropped by the linker unless
// something references them: every program calls this once at start.
void initResources();
}
