// What the shell sign-in tests share: a private sign-in folder per test, the real vault entry
// (RESOURCE_LOCK vault), the fake maker service on loopback TLS and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <korva/signin/lock.hpp>
#include <korva/signin/record.hpp>
#include <korva/signin/vault.hpp>

#include "signin/signin_settings.hpp"
#include "temp_dir.hpp"
#include "tls_test_server.hpp"

namespace korva::test {

namespace ks = korva::signin;

inline const std::string kGoodToken = "Refresh-Token_0123456789.abc~";  // token alphabet, > 16
inline const std::string kGoodTicket = "TICKET-0123456789abcdef";

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a captured stream that carry the sign-in prefix.
inline std::vector<std::string> signin_lines(const std::string& captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[korva-signin] ")) lines.push_back(line);
    }
    return lines;
}

inline ks::SharedRecord sample_record(const std::string& user = "user_1", const std::string& token = kGoodToken) {
    auto record = ks::SharedRecord::make(user, token);
    if (!record) throw std::runtime_error("bad sample record");
    return *record;
}

inline void store_record(const ks::SharedRecord& record) {
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), record.to_json()).has_value());
}

inline std::optional<ks::SharedRecord> stored_record() {
    auto stored = ks::vault_read_record(ks::vault_key());
    if (!stored) throw std::runtime_error("vault unreadable: " + stored.error());
    return *stored;
}

// Sign-in settings that reach the fake service and trust only its CA.
inline korva::signin_shell::SigninSettings settings_for(const TlsTestServer& server) {
    korva::signin_shell::SigninSettings settings;
    settings.http.origin = server.origin();
    settings.http.ca_file = server.ca_file();
    return settings;
}

// Each test: its own sign-in folder through KORVA_SIGNIN_DIR, no proxy, shared sign-in on, an
// empty vault entry before and after.
class SigninTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "KORVA_SHARED_SIGNIN"}) {
            ::unsetenv(v);
        }
        dir_ = tmp_.path() / "signin";
        ::setenv("KORVA_SIGNIN_DIR", dir_.c_str(), 1);
        settings_ = settings_for(server_);
        ASSERT_TRUE(ks::vault_delete(ks::vault_key()).has_value());
    }
    void TearDown() override { (void)ks::vault_delete(ks::vault_key()); }

    const std::filesystem::path& dir() const { return dir_; }
    // The settings that reach this test's service.
    const korva::signin_shell::SigninSettings& settings() const { return settings_; }
    // A fresh lock file, as another shell holding the device lock leaves it.
    void hold_device_lock() { write_file(dir_ / "device.lock", "1\n"); }
    void write_stamp(std::int64_t value) { write_file(dir_ / "signed-out-at", std::to_string(value) + "\n"); }
    std::vector<RecordedRequest> requests() { return server_.requests(); }

    TempDir tmp_{"shell-signin"};
    std::filesystem::path dir_;
    TlsTestServer server_;
    korva::signin_shell::SigninSettings settings_;
};

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace korva::test
