/*
 * Builds one row per built-in table entry and hands the same rows both to the described-extension
 * list and to the id provider.
 */
#include "support/built_in_extensions.hpp"

#include <mutex>

#include "jobs/descriptions.hpp"
#include "roomlog/digest.hpp"

namespace qvn::test {

void use_built_in_extensions() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<ext::Extension> rows;
        for (const ext::ExtensionEntry& entry : ext::extension_table()) rows.push_back(ext::extension_table_row(entry));
        jobs_testing::use_described_extensions(rows);
        // Capturing rows by value keeps them alive for the provider after this call returns.
        set_extension_id_provider([rows] {
            std::vector<std::string> ids;
            for (const ext::Extension& x : rows) ids.push_back(x.id);
            return ids;
        });
    });
}

}  // namespace qvn::test
