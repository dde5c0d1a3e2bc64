#pragma once
// Network namespaces that a test makes, for runs of several PCs on their own networks. Needs root.

#include <functional>
#include <string>
#include <vector>

namespace qvn::test {

// Where `ip` is; "" when iproute2 is missing.
std::string ip_tool();

// Runs `ip` with `args`; false (with its output in `why`) when it failed.
bool run_ip(const std::vector<std::string>& args, std::string* why = nullptr);

// Runs `work` on a thread of its own inside namespace `ns` (sockets it opens live there); false when
// the thread could not enter it.
bool run_in_netns(const std::string& ns, const std::function<void()>& work);

// Namespaces made by `add`, deleted again when it goes (which also removes their veth ends).
class NetnsSet {
public:
    NetnsSet() = default;
    NetnsSet(const NetnsSet&) = delete;
    NetnsSet& operator=(const NetnsSet&) = delete;
    ~NetnsSet() { clear(); }

    bool add(const std::string& name, std::string* why = nullptr);
    void clear();

private:
    std::vector<std::string> names_;
};

}  // namespace qvn::test
