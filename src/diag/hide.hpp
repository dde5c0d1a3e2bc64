#pragma once
// Hiding private names and addresses in diagnostic texts before they leave the PC: web hosts, IP
// addresses, folders and the node ids of this PC and the members it knows become fixed placeholders.

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// `names`: element 0 is this PC's node id ("<this PC>"), element i > 0 becomes "<member i>"; an
// empty element is skipped but keeps its number. `profile` is the home folder; `folders` are further
// folders hidden the same way (the data folder and export base, which may lie outside home). Empty
// paths are skipped. Never fails.
std::string hide_private(std::string_view text, std::string_view profile, const std::vector<std::string>& names,
                         const std::vector<std::string>& folders = {});

}  // namespace qvn
