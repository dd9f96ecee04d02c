/*
 * Pins how write_identity merges a fetched BindingIdentity into a TenantRecord and when it refuses
 * to. Most checks start from the same filled record, apply an identity and compare the whole
 * record with an expected copy, so a field changed by mistake fails as well. A company UUID that
 * differs from the stored one makes names_other_company true and leaves the record as it was.
 */
#include "proxy_core/store/identity.hpp"

#include <gtest/gtest.h>

namespace identity_test_file {

namespace {

using proxy_core::BindingIdentity;
using proxy_core::TenantRecord;

// Fills last_seen_at and lab_request_device_id too, which no identity here carries, so the
// comparisons also show that they survive.
TenantRecord stored() {
    TenantRecord t;
    t.tenant_id = "t";
    t.company_uuid = "old-uuid";
    t.company_name = "Alte Praxis";
    t.device_id = 1;
    t.device_name = "alt";
    t.connected_since = 100;
    t.last_seen_at = 200;
    t.info_fetched_at = 300;
    t.lab_request_device_id = "ekg";
    return t;
}

TEST(WriteIdentity, CopiesWhatIsPresentAndStampsTheTime) {
    BindingIdentity full;
    full.company = {{"old-uuid"}, {"Praxis Dr. Müller"}};
    full.device = {{42}, {"Empfang"}};
    full.connected_since = 1700000000;
    TenantRecord t = stored();
    EXPECT_TRUE(proxy_core::write_identity(t, full, 1800000000));
    TenantRecord expected = stored();
    expected.company_name = "Praxis Dr. Müller";
    expected.device_id = 42;
    expected.device_name = "Empfang";
    expected.connected_since = 1700000000;
    expected.info_fetched_at = 1800000000;
    EXPECT_EQ(t, expected);

    // Absent values, at any level, leave their fields alone.
    BindingIdentity partial;
    partial.company = {{std::nullopt}, {"Neuer Name"}};
    partial.device = {{7}, {std::nullopt}};
    t = stored();
    EXPECT_TRUE(proxy_core::write_identity(t, partial, 5));
    expected = stored();
    expected.company_name = "Neuer Name";
    expected.device_id = 7;
    expected.info_fetched_at = 5;
    EXPECT_EQ(t, expected);

    t = stored();
    // An empty identity still counts as a fetch: info_fetched_at goes from 300 to 6 and the rest
    // stays.
    proxy_core::write_identity(t, BindingIdentity{}, 6);
    expected = stored();
    expected.info_fetched_at = 6;
    EXPECT_EQ(t, expected);

    // A record that has no company yet learns it.
    t = TenantRecord{};
    t.tenant_id = "neu";
    // An empty stored UUID is no conflict, so the identity is accepted.
    EXPECT_TRUE(proxy_core::write_identity(t, full, 7));
    EXPECT_EQ(t.company_uuid, "old-uuid");
}

TEST(WriteIdentity, AnIdentityNamingAnotherCompanyIsRefusedWhole) {
    BindingIdentity other;
    other.company = {{"c-2"}, {"Fremde Praxis"}};
    other.device = {{9}, {"Fremd"}};
    other.connected_since = 5;
    TenantRecord t = stored();
    EXPECT_TRUE(proxy_core::names_other_company(t, other));
    // Not even the time stamp is written: info_fetched_at stays 300.
    EXPECT_FALSE(proxy_core::write_identity(t, other, 1800000000));
    EXPECT_EQ(t, stored()) << "nothing of the other company's identity is taken";
}

}  // namespace

}  // namespace identity_test_file
