/*
 * Holds one process-wide atomic route, null until another is stored.
 */
#include "board/interrupt_route.h"

namespace host::detail {

std::atomic<InterruptRoute>& RoutedInterrupts() {
    static std::atomic<InterruptRoute> route{nullptr};
    return route;
}

}  // namespace host::detail
