#include "platform/secret_store.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "support/secret_service.hpp"

namespace secret_store_test_file {

namespace {

using platform::MemorySecretStore;
using platform::SecretStore;

// The same contract for every store: missing items are an answer, not an error; secrets are bytes.
void exercise(SecretStore& store) {
    auto entry = store.open("vartel-connect-test", "item");
    ASSERT_TRUE(entry) << entry.error().message;
    auto other = store.open("vartel-connect-test", "other");
    ASSERT_TRUE(other);

    auto missing = entry->get();
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing->has_value());
    auto removed = entry->remove();
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(*removed);

    const std::string bytes("a\0b\xff\xfe{\"json\":1}", 14);
    auto stored = entry->set(bytes);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE(other->set("second"));
    auto got = entry->get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value_or("<none>"), bytes);

    ASSERT_TRUE(entry->set("replaced"));
    EXPECT_EQ(entry->get()->value_or("<none>"), "replaced");

    removed = entry->remove();
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(entry->get()->has_value());
    EXPECT_EQ(other->get()->value_or("<none>"), "second");
    EXPECT_TRUE(*other->remove());
}

TEST(SecretStore, EmptyNamesAreRefused) {
    MemorySecretStore store;
    EXPECT_FALSE(store.open("", "account"));
    EXPECT_FALSE(store.open("service", ""));
}

TEST(MemorySecretStore, KeepsItemsByServiceAndAccount) {
    MemorySecretStore store;
    exercise(store);
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemorySecretStore, InjectedFailuresAreErrorsNotMissingItems) {
    MemorySecretStore store;
    auto entry = store.open("s", "a");
    ASSERT_TRUE(entry->set("x"));
    store.fail(MemorySecretStore::Op::get, "gesperrt");
    store.fail(MemorySecretStore::Op::set, "verweigert");
    store.fail(MemorySecretStore::Op::remove, "verweigert");
    EXPECT_EQ(entry->get().error().message, "gesperrt");
    EXPECT_EQ(entry->set("y").error().message, "verweigert");
    EXPECT_EQ(entry->remove().error().message, "verweigert");
    EXPECT_EQ(store.peek("s", "a"), "x");
    store.fail(MemorySecretStore::Op::open, "kaputt");
    EXPECT_EQ(store.open("s", "a").error().message, "kaputt");
    store.fail(MemorySecretStore::Op::get, std::nullopt);
    EXPECT_EQ(entry->get()->value_or(""), "x");
}

// Every write through the store and every change of its failures moves the generation; reads do not.
TEST(MemorySecretStore, TheGenerationMovesWithEveryChange) {
    MemorySecretStore store;
    auto entry = store.open("s", "a");
    auto last = store.generation();
    ASSERT_TRUE(last.has_value());
    auto moved = [&] {
        auto now = store.generation();
        const bool differs = now != last;
        last = now;
        return differs;
    };
    (void)entry->get();
    EXPECT_FALSE(moved()) << "a read";
    ASSERT_TRUE(entry->set("x"));
    EXPECT_TRUE(moved()) << "a write";
    ASSERT_TRUE(entry->remove());
    EXPECT_TRUE(moved()) << "a removal";
    store.fail(MemorySecretStore::Op::set, "voll");
    EXPECT_TRUE(moved()) << "a failure set";
    EXPECT_FALSE(entry->set("y"));
    EXPECT_TRUE(moved()) << "a failed write";
    store.fail(MemorySecretStore::Op::set, std::nullopt);
    EXPECT_TRUE(moved()) << "a failure lifted";
    EXPECT_EQ(store.reads(), 1u);
}

// Waits until the store's generation differs from `from`; false when it does not within a generous limit.
bool generation_moves(SecretStore& store, std::optional<std::uint64_t> from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store.generation() == from && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return store.generation() != from;
}

// A change that another client of the service makes moves the generation once the service has told of it.
TEST(SystemSecretStore, TheGenerationFollowsAChangeMadeBesideTheStore) {
    vc_test::SecretServiceSession session;
    auto store = platform::system_secret_store();
    const auto before = store->generation();
    ASSERT_TRUE(before.has_value()) << "a reachable service can be watched";
    // libsecret itself, not this store: only the service's notice can tell of it.
    static const SecretSchema schema = {"org.example.Beside",
                                        SECRET_SCHEMA_NONE,
                                        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "beside", "x", nullptr, &error, "name",
                                           "beside", nullptr))
        << (error ? error->message : "");
    EXPECT_TRUE(generation_moves(*store, before));
}

// So does a lock of the keyring, after which its items cannot be read.
TEST(SystemSecretStore, TheGenerationFollowsALock) {
    vc_test::SecretServiceSession session;
    auto store = platform::system_secret_store();
    const auto before = store->generation();
    ASSERT_TRUE(before.has_value());
    session.lock_keyring();
    EXPECT_TRUE(generation_moves(*store, before));
}

TEST(SystemSecretStore, RoundTripsThroughARealSecretService) {
    vc_test::SecretServiceSession session;
    exercise(*platform::system_secret_store());
}

TEST(SystemSecretStore, ALockedItemIsAnErrorNotAMissingItem) {
    vc_test::SecretServiceSession session;
    auto store = platform::system_secret_store();
    auto entry = store->open("vartel-connect-test", "item");
    ASSERT_TRUE(entry->set("geheim"));
    session.lock_keyring();

    const std::string prefix = "Schlüsselbund ist gesperrt";
    auto get = entry->get();
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().message.starts_with(prefix)) << get.error().message;
    // The service's own words stay out of the German text; they are kept for the log.
    if (!get.error().detail.empty()) {
        EXPECT_EQ(get.error().message.find(get.error().detail), std::string::npos) << get.error().message;
    }
    auto set = entry->set("neu");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message.starts_with(prefix)) << set.error().message;
    auto remove = entry->remove();
    ASSERT_FALSE(remove);
    EXPECT_TRUE(remove.error().message.starts_with(prefix)) << remove.error().message;
    auto fresh = store->open("vartel-connect-test", "fresh")->set("x");
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().message.starts_with(prefix)) << fresh.error().message;
}

// A restarted keyring has a new bus name: the store reaches it at once, whether or not it has heard of the new
// owner yet, and again after a time without any keyring.
TEST(SystemSecretStore, ReachesTheKeyringAgainAfterItRestarts) {
    vc_test::SecretServiceSession session;
    auto store = platform::system_secret_store();
    auto entry = store->open("vartel-connect-test", "item");
    ASSERT_TRUE(entry->set("vorher"));

    session.start_keyring();  // ends the running one first
    auto got = entry->get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value_or("<none>"), "vorher");
    auto set = entry->set("nachher");
    ASSERT_TRUE(set) << set.error().message;

    session.stop_keyring();
    auto gone = entry->get();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Kein Schlüsselbunddienst (Secret Service) erreichbar");
    EXPECT_FALSE(gone.error().detail.empty());
    session.start_keyring();
    got = entry->get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value_or("<none>"), "nachher");

    // Once the store has heard of the new owner, too.
    const auto before = store->generation();
    session.start_keyring();
    ASSERT_TRUE(generation_moves(*store, before));
    auto removed = entry->remove();
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(*removed);
}

// A service that is gone is a failure of every operation in the store for tests too, until it is back.
TEST(MemorySecretStore, AFailedConnectionFailsEveryOperation) {
    MemorySecretStore store;
    auto entry = store.open("s", "a");
    ASSERT_TRUE(entry->set("x"));
    store.fail(MemorySecretStore::Op::connection, "weg");
    EXPECT_EQ(store.open("s", "a").error().message, "weg");
    EXPECT_EQ(entry->get().error().message, "weg");
    EXPECT_EQ(entry->set("y").error().message, "weg");
    EXPECT_EQ(entry->remove().error().message, "weg");
    store.fail(MemorySecretStore::Op::connection, std::nullopt);
    EXPECT_EQ(entry->get()->value_or(""), "x");
}

TEST(SystemSecretStore, WithoutAServiceEveryOperationFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so that no earlier test's bus connection is reused.
    EXPECT_EXIT(
        {
            vc_test::TempDir dir;
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
            auto entry = platform::system_secret_store()->open("vartel-connect-test", "item");
            auto get = entry->get();
            auto set = entry->set("x");
            auto remove = entry->remove();
            const std::string prefix = "Kein Schlüsselbunddienst (Secret Service) erreichbar";
            bool ok = !get && !set && !remove && get.error().message.starts_with(prefix) &&
                      set.error().message.starts_with(prefix) && remove.error().message.starts_with(prefix);
            if (!ok && !get) fprintf(stderr, "%s\n", get.error().message.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace secret_store_test_file
