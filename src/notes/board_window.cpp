/*
 * Holds the one process-wide set of board window services, empty until filled in.
 */
#include "notes/board_window.hpp"

namespace qvn {

BoardWindowServices& board_window_services() {
    static BoardWindowServices services;
    return services;
}

}  // namespace qvn
