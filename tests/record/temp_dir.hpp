/*
 * Both helpers take paths inside the folder that TempDir creates. write_file builds any missing
 * parent folders before writing, so a test can write deep paths straight away. read_file returns
 * the exact bytes on disk, and the destructor removes the whole tree.
 */
#pragma once
// A fresh mkdtemp folder, removed with everything in it at the end of the test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qvn::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-rec-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so tmpl must be a writable
        // string that stays alive during the call.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload is used so that a failed removal in the destructor is ignored
        // and does not throw.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode with istreambuf_iterator copies every byte, including newlines and whitespace,
    // until the end of the stream.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qvn::test
