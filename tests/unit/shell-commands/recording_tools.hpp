// Small programs that stand in for the desktop's tools in tests: each records every argument
// vector it was started with, then ends with a chosen status.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korva::test {

class RecordingTools {
public:
    explicit RecordingTools(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    const std::filesystem::path& dir() const { return dir_; }

    // A program called name in dir() that records its arguments (not argument 0) and exits status.
    void add(const std::string& name, int status = 0, const std::string& extra = {}) const {
        const auto log = (dir_ / (name + ".log")).string();
        std::string script = "#!/bin/sh\n";
        script += "t=\"" + log + ".$$\"\n";
        script += "printf '%s\\0' \"$#\" \"$@\" > \"$t\"\n";
        script += "/bin/cat \"$t\" >> \"" + log + "\"\n";
        script += "/bin/rm -f \"$t\"\n";
        script += extra;
        script += "exit " + std::to_string(status) + "\n";
        write_executable(dir_ / name, script);
    }
    // The real program at real_path, reachable under its own name in dir().
    void link(const std::string& name, const std::filesystem::path& real_path) const {
        std::filesystem::remove(dir_ / name);
        std::filesystem::create_symlink(real_path, dir_ / name);
    }
    void remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }

    // Every recorded call of name, oldest first.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".log"), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> tokens;
        std::string cur;
        for (char c : all) {
            if (c == '\0') {
                tokens.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i < tokens.size();) {
            const std::size_t n = std::stoul(tokens[i++]);
            std::vector<std::string> call(tokens.begin() + static_cast<long>(i),
                                          tokens.begin() + static_cast<long>(std::min(i + n, tokens.size())));
            i += n;
            out.push_back(std::move(call));
        }
        return out;
    }
    void clear(const std::string& name) const { std::filesystem::remove(dir_ / (name + ".log")); }

    static void write_executable(const std::filesystem::path& p, const std::string& text) {
        const auto tmp = p.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ::chmod(tmp.c_str(), 0755);
        std::filesystem::rename(tmp, p);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace korva::test
