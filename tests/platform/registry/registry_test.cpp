/*
 * Tests the registry through its public calls: keys and typed values, enumeration, deletion,
 * access rights, storage on disk, transactions and threads. The fixture's helpers carry the common
 * steps: create opens or makes a key under HKEY_LOCAL_MACHINE, query reads a value back as raw
 * bytes, and subkeys walks the child names until an error. Each test makes its own keys, often
 * changes them through one handle or path, and checks the effect through another. Handles belong
 * to the test that got them and are released with reg_close_key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/temp_env.h"

namespace {

class RegistryTest : public temp_env_test {
protected:
    // The caller closes the returned handle. A failure is reported with EXPECT, since googletest's
    // ASSERT macros need a function returning void; the test then goes on with whatever k holds.
    HKEY create(const char* path, std::uint32_t access = KEY_ALL_ACCESS, std::uint32_t* disp = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(reg_create_key_ex(HKEY_LOCAL_MACHINE, path, REG_OPTION_NON_VOLATILE, access, &k, disp),
                  ERROR_SUCCESS);
        return k;
    }
    // Reads in two calls: the first passes no buffer and learns the size, the second fills a
    // string of that size. Stored terminators stay in the result, so "x" set with 2 bytes comes
    // back as 2 bytes. Any failure of the first call gives "<missing>", which keeps an absent
    // value apart from an empty one.
    static std::string query(HKEY k, const char* name, std::uint32_t* type = nullptr) {
        std::uint32_t size = 0;
        if (reg_query_value_ex(k, name, type, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
        std::string s(size, '\0');
        EXPECT_EQ(reg_query_value_ex(k, name, type, s.data(), &size), ERROR_SUCCESS);
        return s;
    }
    static std::vector<std::string> subkeys(HKEY k) {
        std::vector<std::string> names;
        char buf[64];
        for (std::uint32_t i = 0;; ++i) {
            // Goes in as the buffer's capacity and comes back as the name's length without its
            // terminator, so it must be set afresh on each round.
            std::uint32_t n = sizeof buf;
            if (reg_enum_key_ex(k, i, buf, &n) != ERROR_SUCCESS) break;
            names.emplace_back(buf, n);
        }
        return names;
    }
};

TEST_F(RegistryTest, KeysCreateOpenAndCompareWithoutCase) {
    std::uint32_t disp = 0;
    HKEY a = create("Software\\Maker\\App", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    HKEY b = create("SOFTWARE\\maker\\APP", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(reg_set_value_ex(a, "Name", REG_SZ, "x", 2), ERROR_SUCCESS);
    EXPECT_EQ(query(b, "NAME"), std::string("x\0", 2));
    HKEY c = nullptr;
    EXPECT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "software\\MAKER\\app", KEY_READ, &c), ERROR_SUCCESS);
    EXPECT_EQ(query(c, "name"), std::string("x\0", 2));
    reg_close_key(c);
    EXPECT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\Other", KEY_READ, &c), ERROR_FILE_NOT_FOUND);
    // c still held the closed handle's value from the earlier open, so null here shows that a
    // failed open clears the output.
    EXPECT_EQ(c, nullptr);
    // The hives are apart.
    EXPECT_EQ(reg_open_key_ex(HKEY_CURRENT_USER, "Software\\Maker", KEY_READ, &c), ERROR_FILE_NOT_FOUND);
    reg_close_key(a);
    reg_close_key(b);
}

TEST_F(RegistryTest, ValuesKeepTypeAndBytes) {
    HKEY k = create("T");
    const unsigned char dw[4] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(reg_set_value_ex(k, "D", REG_DWORD, dw, 4), ERROR_SUCCESS);
    ASSERT_EQ(reg_set_value_ex(k, "S", REG_SZ, "abc", 4), ERROR_SUCCESS);
    // An empty name and a null name reach the same value: it is set here with "" and read below
    // with nullptr. The leading zero byte shows that the data is not cut at a terminator.
    ASSERT_EQ(reg_set_value_ex(k, "", REG_BINARY, "\0\1", 2), ERROR_SUCCESS);
    ASSERT_EQ(reg_set_value_ex(k, "E", REG_SZ, nullptr, 0), ERROR_SUCCESS);
    std::uint32_t type = 0;
    EXPECT_EQ(query(k, "D", &type), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(query(k, "S", &type), std::string("abc\0", 4));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(query(k, nullptr, &type), std::string("\0\1", 2));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(query(k, "E"), "");

    // A buffer too small: the size needed and the type, no data.
    char small[2] = {'-', '-'};
    std::uint32_t size = sizeof small;
    EXPECT_EQ(reg_query_value_ex(k, "S", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, REG_SZ);
    // Overwriting changes the type too.
    ASSERT_EQ(reg_set_value_ex(k, "s", REG_DWORD, dw, 4), ERROR_SUCCESS);
    // The old "abc" with its terminator and the new number are both 4 bytes, so only the type
    // tells that "s" replaced "S".
    EXPECT_EQ(query(k, "S", &type).size(), 4u);
    EXPECT_EQ(type, REG_DWORD);

    EXPECT_EQ(reg_delete_value(k, "S"), ERROR_SUCCESS);
    EXPECT_EQ(reg_delete_value(k, "S"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(k, "S"), "<missing>");
    reg_close_key(k);
}

TEST_F(RegistryTest, EnumerationInOneOrder) {
    HKEY k = create("L");
    for (const char* n : {"10", "b", "2", "A", "1"}) reg_close_key(create((std::string("L\\") + n).c_str()));
    // Names sort as text, not as numbers: "10" comes before "2" because '1' sorts before '2'.
    EXPECT_EQ(subkeys(k), (std::vector<std::string>{"1", "10", "2", "A", "b"}));
    char buf[2];
    std::uint32_t n = sizeof buf;
    EXPECT_EQ(reg_enum_key_ex(k, 1, buf, &n), ERROR_MORE_DATA);  // "10" needs 3
    n = sizeof buf;
    EXPECT_EQ(reg_enum_key_ex(k, 5, buf, &n), ERROR_NO_MORE_ITEMS);

    // Values enumerate in the order they were first set.
    for (const char* v : {"z", "a", "m"}) ASSERT_EQ(reg_set_value_ex(k, v, REG_SZ, "", 1), ERROR_SUCCESS);
    // Setting an existing value again keeps its place, so "a" stays second.
    ASSERT_EQ(reg_set_value_ex(k, "a", REG_SZ, "again", 6), ERROR_SUCCESS);
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        char name[16];
        std::uint32_t ns = sizeof name, type = 0;
        if (reg_enum_value(k, i, name, &ns, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, ns);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
    reg_close_key(k);
}

TEST_F(RegistryTest, EnumerationByIndexSeesKeysAddedOrRemovedMeanwhile) {
    // Asking index after index goes on from the last name; a key added or
    // removed through any handle puts each index back where the order says.
    HKEY k = create("E");
    for (const char* n : {"b", "D", "a", "c", "e"}) reg_close_key(create((std::string("E\\") + n).c_str()));
    auto at = [&](std::uint32_t i) {
        char buf[8];
        std::uint32_t n = sizeof buf;
        return reg_enum_key_ex(k, i, buf, &n) == ERROR_SUCCESS ? std::string(buf, n) : std::string("<none>");
    };
    EXPECT_EQ(at(0), "a");
    EXPECT_EQ(at(1), "b");
    ASSERT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "E\\a"), ERROR_SUCCESS);
    // Without "a" the order is b, c, D, e, so index 2 is "D". Merely stepping on from "b", the
    // last name returned, would wrongly give "c".
    EXPECT_EQ(at(2), "D");
    // Case is ignored in the order, so "Ca" falls between "c" and "D": b, c, Ca, D, e. Index 3 is
    // therefore "D" again.
    reg_close_key(create("E\\Ca"));
    EXPECT_EQ(at(3), "D");
    EXPECT_EQ(at(4), "e");
    EXPECT_EQ(at(5), "<none>");
    EXPECT_EQ(at(1), "c");
    EXPECT_EQ(at(0), "b");
    reg_close_key(k);
}

TEST_F(RegistryTest, DeletingKeys) {
    HKEY parent = create("P");
    HKEY child = create("P\\C");
    reg_close_key(create("P\\C\\G"));
    EXPECT_EQ(reg_delete_key(parent, "C"), ERROR_ACCESS_DENIED);  // it has a subkey
    EXPECT_EQ(reg_delete_key(parent, "C\\G"), ERROR_SUCCESS);
    EXPECT_EQ(reg_delete_key(parent, "C\\G"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(reg_set_value_ex(child, "v", REG_SZ, "1", 2), ERROR_SUCCESS);
    // Neither the value just set nor the open child handle blocks the deletion; only subkeys do.
    EXPECT_EQ(reg_delete_key(parent, "c"), ERROR_SUCCESS);
    // A handle to a deleted key writes nothing back.
    EXPECT_EQ(reg_set_value_ex(child, "v", REG_SZ, "1", 2), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    EXPECT_EQ(reg_create_key_ex(child, "X", 0, KEY_ALL_ACCESS, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(subkeys(parent), std::vector<std::string>{});
    reg_close_key(child);

    reg_close_key(create("P\\A\\B\\C"));
    // Takes B and C along with A, where reg_delete_key would refuse a key that has subkeys.
    EXPECT_EQ(reg_delete_tree(HKEY_LOCAL_MACHINE, "P\\A"), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(parent), std::vector<std::string>{});
    EXPECT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, ""), ERROR_INVALID_PARAMETER);
    reg_close_key(parent);
}

TEST_F(RegistryTest, AccessRights) {
    reg_close_key(create("R"));
    HKEY r = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "R", KEY_READ, &r), ERROR_SUCCESS);
    EXPECT_EQ(reg_set_value_ex(r, "v", REG_SZ, "1", 2), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(reg_create_key_ex(r, "S", 0, KEY_ALL_ACCESS, &sub, nullptr), ERROR_ACCESS_DENIED);
    reg_close_key(r);
    HKEY w = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "R", KEY_SET_VALUE, &w), ERROR_SUCCESS);
    std::uint32_t size = 0;
    // "v" was never stored, as the write above was refused. Getting access denied rather than file
    // not found shows that rights are checked before the lookup.
    EXPECT_EQ(reg_query_value_ex(w, "v", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    reg_close_key(w);
    EXPECT_EQ(reg_query_value_ex(nullptr, "v", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, FilesPersistOwnerOnly) {
    HKEY k = create("Keep");
    ASSERT_EQ(reg_set_value_ex(k, "v", REG_SZ, "kept", 5), ERROR_SUCCESS);
    reg_close_key(k);
    struct stat st;
    ASSERT_EQ(stat(registry_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Checked while the hive is still open, since SQLite normally deletes a -wal file when the
    // last connection closes.
    for (const char* f : {"/machine.db", "/machine.db-wal"}) {
        ASSERT_EQ(stat((registry_ + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // Makes the next open load the hive again, so the value found must have come from disk.
    reg_close_hives();
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "keep", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(query(k, "V"), std::string("kept\0", 5));
    reg_close_key(k);
}

TEST_F(RegistryTest, TransactionKeepsOtherThreadsOut) {
    HKEY k = create("Tx");
    ASSERT_EQ(reg_set_value_ex(k, "a", REG_SZ, "0", 2), ERROR_SUCCESS);
    ASSERT_EQ(reg_set_value_ex(k, "b", REG_SZ, "0", 2), ERROR_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            // A reader in a transaction of its own never sees half of a save.
            reg_transaction tx(k);
            // The transaction also covers the two calls inside each query, so a value cannot grow
            // between sizing and reading, as from "9" to "10".
            if (query(k, "a") != query(k, "b")) ++mixed;
            ++reads;
        }
    });
    for (int i = 1; i <= 300; ++i) {
        std::string v = std::to_string(i);
        reg_transaction tx(k);
        ASSERT_EQ(reg_set_value_ex(k, "a", REG_SZ, v.c_str(), static_cast<std::uint32_t>(v.size() + 1)),
                  ERROR_SUCCESS);
        // Invites the reader to run while "a" is new and "b" still old, the very state it must not
        // see.
        std::this_thread::yield();
        ASSERT_EQ(reg_set_value_ex(k, "b", REG_SZ, v.c_str(), static_cast<std::uint32_t>(v.size() + 1)),
                  ERROR_SUCCESS);
        ASSERT_EQ(tx.commit(), ERROR_SUCCESS);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
    // Without at least one read, a count of zero mixed pairs would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(query(k, "b"), std::string("300\0", 4));
    reg_close_key(k);
}

TEST_F(RegistryTest, ThreadsCreateKeysTogether) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // "Par" does not exist beforehand, so the threads also compete to create their shared
            // parent. The names differ by thread and index, T0_0 to T3_49, giving 4 * 50 = 200
            // subkeys; a failed create shows up as a lower count.
            for (int i = 0; i < 50; ++i) {
                std::string path = "Par\\T" + std::to_string(t) + "_" + std::to_string(i);
                HKEY k = nullptr;
                if (reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr) ==
                    ERROR_SUCCESS) {
                    reg_set_value_ex(k, "i", REG_SZ, path.c_str(), static_cast<std::uint32_t>(path.size() + 1));
                    reg_close_key(k);
                }
            }
        });
    for (auto& th : threads) th.join();
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, "Par", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(k).size(), 200u);
    reg_close_key(k);
}

}  // namespace
