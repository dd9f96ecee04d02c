/*
 * Checks which base URL and client id result when `VARTEL_BASE_URL` and `VARTEL_CLIENT_ID` are
 * unset, accepted or rejected. The tests change the process-wide environment and then call the
 * getters again, so they rely on the values being read at call time, not cached. An `EnvGuard` at
 * the top of each test keeps one test's overrides out of the next.
 */
#include "proxy_core/cloud/variant.hpp"
#include "proxy_core/cloud/cloud.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace variant_test_file {

using namespace proxy_core;

namespace {

// Clearing on entry removes values inherited from the shell; clearing in the destructor also
// covers a test that leaves early.
struct EnvGuard {
    EnvGuard() {
        unsetenv("VARTEL_BASE_URL");
        unsetenv("VARTEL_CLIENT_ID");
    }
    ~EnvGuard() {
        unsetenv("VARTEL_BASE_URL");
        unsetenv("VARTEL_CLIENT_ID");
    }
};

}  // namespace

TEST(Variant, BuiltInValues) {
    EnvGuard env;
    EXPECT_EQ(base_url(), kVariantBaseUrl);
    EXPECT_TRUE(base_url().starts_with("https://"));
    EXPECT_EQ(client_id(), "443_uojkmrrlbprye");
    EXPECT_EQ(client_id().size(), 17u);
    // A value that is no URL must not change the environment name or the update address.
    setenv("VARTEL_BASE_URL", "prod-please", 1);
    EXPECT_EQ(environment(), "prod");
    EXPECT_TRUE(update_base().starts_with("https://"));
    EXPECT_FALSE(sentry_dsn());  // this build carries the placeholder
}

TEST(Variant, OverridesAreReturnedUnchanged) {
    EnvGuard env;
    setenv("VARTEL_CLIENT_ID", " client ", 1);
    EXPECT_EQ(client_id(), " client ");
    // Plain http passes for loopback hosts, including all of 127.x.x.x, `[::1]` and a host after
    // `user@`; scheme case, spaces and trailing slashes come back as given.
    for (const char* value : {"https://cloud.example//", " https://cloud.example ", "http://127.0.0.1:8080",
                              "HTTP://localhost:9/", "http://[::1]:80", "http://user@127.9.0.1"}) {
        setenv("VARTEL_BASE_URL", value, 1);
        EXPECT_EQ(base_url(), value);
    }
    setenv("VARTEL_BASE_URL", "https://cloud.example//", 1);
    // Trailing slashes are dropped when the resource URL is joined, not when the override is read.
    EXPECT_EQ(connect_resource_url(base_url(), "jobs"), "https://cloud.example/api/oauth/v2/resource/rorizar/jobs");
}

TEST(Variant, EmptyNonUnicodeOrPlainHttpOverridesFallBack) {
    EnvGuard env;
    for (const char* value : {"", "https://caf\xe9.example", "http://cloud.example", "http://127.0.0.1.evil.example",
                              "http://localhost.evil.example", "http://evil.example@", "ftp://127.0.0.1",
                              "http://128.0.0.1", "https://", "cloud.example", "http://127.0.0.1@evil.example"}) {
        setenv("VARTEL_BASE_URL", value, 1);
        EXPECT_EQ(base_url(), kVariantBaseUrl) << value;
    }
    setenv("VARTEL_CLIENT_ID", "\xff\xfe", 1);
    EXPECT_EQ(client_id(), "443_uojkmrrlbprye");
    setenv("VARTEL_CLIENT_ID", "", 1);
    EXPECT_EQ(client_id(), "443_uojkmrrlbprye");
}

}  // namespace variant_test_file
