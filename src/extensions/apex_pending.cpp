// Stand-ins for the Apex detectors until their analysis lands; the file goes when it does.
#include "extensions/table.hpp"

namespace qvn::ext {

namespace {
Result<Output> not_built() { return error("this extension is not available in this build"); }
}  // namespace

Result<Output> run_apex_matches(const Job&, const ProgressSink&) { return not_built(); }
Result<Output> run_apex_kills(const Job&, const ProgressSink&) { return not_built(); }
Result<Output> run_apex_downs(const Job&, const ProgressSink&) { return not_built(); }

}  // namespace qvn::ext
