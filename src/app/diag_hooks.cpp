/*
 * Holds the one process-wide DiagHooks instance, created on first use.
 */
#include "app/diag_hooks.hpp"

namespace qvn {

DiagHooks& diag_hooks() {
    static DiagHooks hooks;
    return hooks;
}

}  // namespace qvn
