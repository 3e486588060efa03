/*
 * Checks how tasks, their file lists and the sequence counter go into the registry-style store and
 * come back. The fixture builds a task in memory, a save writes it as values under a numbered key,
 * and load_task_list reads the keys into new task objects that are compared with the first one.
 * Other tests write raw values or import text instead, to show what loading makes of data no save
 * would produce. The tests share the path k_task_list_key_path and the store of the test
 * environment, so one that expects an exact number of tasks depends on what was saved or deleted
 * before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/registry/regfile.h"
#include "server/schedule.h"
#include "server/task_store.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"

namespace {

// The tests count on starting with an empty store: NoTaskListKey expects no list key at all, and
// SequenceNumber expects the counter to read 0 before its first save.
class TaskStoreTest : public temp_env_test {
protected:
    // A task with every stored field set to something other than its default.
    static rc_ptr<qvdoc_task> full_task(std::uint32_t id) {
        // Nothing is stored until a test calls save. Two calls with the same id give separate but
        // equal tasks, so a test can change one and use the other as the expected state.
        rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
        t->Id = id;
        t->Flags = TF_SCHEDULED | TF_PERIODIC | TF_PRINT | TF_MAIL;
        t->Period = 3600;
        t->Start = 8 * 3600;
        t->WdMask = 0x1F;
        t->MdMask = 0x40000001;
        t->SrcPath = "C:\\tmpl\\daily \"report\".htm";
        t->DstPath = "/srv/out/daily.htm";
        t->Cmd.Project = "/proj/plant.prj";
        t->Cmd.NodeName = "Node 1";
        t->Cmd.ChannelName = "Trigger";
        t->Cmd.ChannelType = 1;
        t->Cmd.NodeID = 1;
        // The negative numbers here and in Value must survive being stored as unsigned 32-bit
        // values, and the 40000 below would not fit a signed 16-bit one.
        t->Cmd.ObjectID = -1;
        t->Cmd.ChannelID = 40000;
        t->Cmd.AttrID = 7;
        t->Cmd.Value = -5;
        t->Ftp.Host = "127.0.0.1";
        t->Ftp.Port = 2121;
        t->Ftp.Login = "ops";
        // The password goes in through set_password and is read in the clear through get_password;
        // the Password field itself holds the form that is written to the store. The bytes outside
        // ASCII show that the round trip keeps them.
        t->Ftp.set_password("s\xC3\xA9" "cret");
        t->Ftp.Subdir = "pub/reports";
        t->Ftp.Flags = 1;
        t->Ftp.Repeat = 60;
        t->Mail.Agent = "/usr/bin/wirepost";
        t->Mail.Profile = "reports";
        t->Mail.set_password("m");
        t->Mail.AddrTo = "a@example.org";
        t->Mail.AddrCC = "b@example.org";
        t->Mail.AddrBCC = "c@example.org";
        t->Mail.Subject = "Daily";
        t->Mail.Flags = 1;
        t->Mail.MsgText = "/srv/msg.txt";
        t->MasterFile = "daily_0001.htm";
        t->CurrentFiles = {"daily_0001_1.png", "daily_0001_2.png"};
        // These lists hold what the quoted list text could lose: a quote and a backslash that need
        // escaping, an empty first item, the same item twice, and a comma with a blank inside a
        // single item.
        t->PersistFiles = {"a\"b", "c\\d"};
        t->OldFiles = {"", "old"};
        t->Upload.Current = {"u1"};
        t->Upload.Proc = {"p1", "p1"};
        t->Upload.Del = {"d, e"};
        t->LastRun = 1700000000u;
        // Above 2147483647, so a time read back through a signed 32-bit number would not compare
        // equal.
        t->LastPrint = 4000000000u;
        t->LastUpload = 3;
        t->LastMail = 4;
        // never stored
        t->NextRun = 9;
        // These fields get values unlike those of a new task, so the round-trip test would notice
        // if one of them were stored and loaded after all.
        t->SeqNo = 10;
        t->LastUploadTry = 11;
        t->BatchIndex = 12;
        t->State = TS_RUN | TS_CHANGED;
        return t;
    }

    // Compares through the settings part of the task, so the result covers what its operator==
    // covers and says nothing of the run values.
    static void expect_settings_equal(const qvdoc_task& a, const qvdoc_task& b) {
        EXPECT_TRUE(a.settings() == b.settings());
    }
    // Compares field by field, so a failure shows which one differs. A new stored run value has to
    // be added here and in full_task, or the round trip passes without checking it.
    static void expect_runtime_equal(const qvdoc_task& a, const qvdoc_task& b) {
        EXPECT_EQ(a.MasterFile, b.MasterFile);
        EXPECT_EQ(a.CurrentFiles, b.CurrentFiles);
        EXPECT_EQ(a.PersistFiles, b.PersistFiles);
        EXPECT_EQ(a.OldFiles, b.OldFiles);
        EXPECT_EQ(a.Upload.Current, b.Upload.Current);
        EXPECT_EQ(a.Upload.Proc, b.Upload.Proc);
        EXPECT_EQ(a.Upload.Del, b.Upload.Del);
        EXPECT_EQ(a.LastRun, b.LastRun);
        EXPECT_EQ(a.LastPrint, b.LastPrint);
        EXPECT_EQ(a.LastUpload, b.LastUpload);
        EXPECT_EQ(a.LastMail, b.LastMail);
    }

    // Creates the key, and with it the list key above it, if they are not there; tests use this to
    // make a task with few or no values. The caller closes the handle with reg_close_key.
    static HKEY open_task_key(std::uint32_t id, std::uint32_t access = KEY_ALL_ACCESS) {
        std::string path = std::string(k_task_list_key_path) + "\\" + std::to_string(id);
        HKEY k = nullptr;
        EXPECT_EQ(reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &k, nullptr), ERROR_SUCCESS);
        return k;
    }
};

TEST_F(TaskStoreTest, FullSaveRoundTripsEveryField) {
    rc_ptr<qvdoc_task> t = full_task(7);
    ASSERT_TRUE(t->save(false));
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    const qvdoc_task& r = *list[0];
    EXPECT_EQ(r.Id, 7u);
    expect_settings_equal(r, *t);
    expect_runtime_equal(r, *t);
    // Values that are not stored must come back as in a new task. For BatchIndex that is -1, not
    // 0.
    EXPECT_EQ(r.NextRun, 0u);
    EXPECT_EQ(r.SeqNo, 0u);
    EXPECT_EQ(r.LastUploadTry, 0u);
    EXPECT_EQ(r.BatchIndex, -1);
    EXPECT_EQ(r.State, 0u);
    std::string pw;
    r.Ftp.get_password(pw);
    EXPECT_EQ(pw, "s\xC3\xA9" "cret");
}

TEST_F(TaskStoreTest, StoredTypesAndLayout) {
    rc_ptr<qvdoc_task> t = full_task(3);
    ASSERT_TRUE(t->save(false));
    HKEY k = open_task_key(3);
    std::uint32_t type = 0, size = 0;
    unsigned char buf[512];
    // The query takes the room in buf through size and puts the length of the value there, so size
    // is set anew before each read into the buffer.
    size = sizeof buf;
    ASSERT_EQ(reg_query_value_ex(k, "Cmd.ObjectID", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_EQ(size, 4u);
    // ObjectID is -1, which is stored as four bytes of 0xFF; the AND of the four is 0xFF only if
    // each of them is.
    EXPECT_EQ(buf[0] & buf[1] & buf[2] & buf[3], 0xFF);
    size = sizeof buf;
    ASSERT_EQ(reg_query_value_ex(k, "PersistFiles", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The thirteen characters of the list, and the terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string("\"a\\\"b\",\"c\\\\d\"\0", 14));
    size = sizeof buf;
    ASSERT_EQ(reg_query_value_ex(k, "Ftp.Password", &type, buf, &size), ERROR_SUCCESS);
    // The stored text equals the Password field as the task holds it, so saving writes that form
    // and does not convert it again.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), t->Ftp.Password);
    // Without a data buffer the query only asks whether the value exists.
    EXPECT_EQ(reg_query_value_ex(k, "NextRun", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_query_value_ex(k, "State", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    reg_close_key(k);

    struct stat st;
    ASSERT_EQ(stat((registry_ + "/machine.db").c_str(), &st), 0);
    // The store holds passwords, so only the owner of the database file may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TaskStoreTest, RunTimeSaveWritesOnlyRunTimeValues) {
    rc_ptr<qvdoc_task> t = full_task(1);
    ASSERT_TRUE(t->save(false));
    // Has the same id, so it saves to the same key. SrcPath and Ftp.Port are changed as well, to
    // prove that a run-time save does not let them through.
    rc_ptr<qvdoc_task> changed = full_task(1);
    changed->SrcPath = "other";
    changed->Ftp.Port = 1;
    changed->MasterFile = "daily_0002.htm";
    changed->CurrentFiles = {};
    changed->OldFiles = {"daily_0001.htm", "daily_0001_1.png"};
    changed->LastRun = 1700003600u;
    ASSERT_TRUE(changed->save(true));
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    // The settings must still be those of the first save, while the run values are the changed
    // ones, including CurrentFiles, which went from two names to none.
    expect_settings_equal(*list[0], *t);
    expect_runtime_equal(*list[0], *changed);
}

TEST_F(TaskStoreTest, MissingValuesReadAsZeroOrEmpty) {
    HKEY k = open_task_key(4);
    ASSERT_TRUE(reg_write_dword(k, "Flags", TF_SCHEDULED));
    ASSERT_TRUE(reg_write_dword(k, "SrcPath", 5));  // a number where text belongs
    // The reverse mismatch: the text "60" is not converted to a number, so Period reads 0 and not
    // 60.
    ASSERT_TRUE(reg_write_string(k, "Period", "60"));
    reg_close_key(k);
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Flags, TF_SCHEDULED);
    EXPECT_EQ(list[0]->Period, 0u);
    EXPECT_EQ(list[0]->SrcPath, "");
    EXPECT_EQ(list[0]->Cmd.NodeID, 0);  // missing reads 0, not -1
    // The exception among the missing texts: without a stored agent the default one is filled in,
    // not an empty string.
    EXPECT_EQ(list[0]->Mail.Agent, k_default_mail_agent);
    EXPECT_TRUE(list[0]->CurrentFiles.empty());
}

TEST_F(TaskStoreTest, LongStringsReadWhole) {
    HKEY k = open_task_key(1);
    std::string s300(300, 'p');
    ASSERT_TRUE(reg_write_string(k, "SrcPath", s300));
    std::string out;
    EXPECT_TRUE(reg_read_string(k, "SrcPath", out));
    EXPECT_EQ(out, s300);
    // Multi-strings give their first string; other types fail.
    const char multi[] = "first\0second\0";
    // sizeof counts the zero that the compiler adds to the literal, so the data ends in two zeros,
    // as a multi-string must.
    ASSERT_EQ(reg_set_value_ex(k, "M", REG_MULTI_SZ, multi, sizeof multi), ERROR_SUCCESS);
    EXPECT_TRUE(reg_read_string(k, "M", out));
    EXPECT_EQ(out, "first");
    ASSERT_EQ(reg_set_value_ex(k, "B", REG_BINARY, "xy", 2), ERROR_SUCCESS);
    EXPECT_FALSE(reg_read_string(k, "B", out));
    // A failed read clears the result: out still held "first" from the read before. The number
    // below goes from 9 to 0 in the same way, so callers do not go on with an old value.
    EXPECT_EQ(out, "");
    std::uint32_t v = 9;
    EXPECT_FALSE(reg_read_dword(k, "SrcPath", v));
    EXPECT_EQ(v, 0u);
    reg_close_key(k);
}

// An empty list is written as empty text, while a list of one empty string is written as a pair of
// quotes, so the two stay apart when read back. Order and repeated items are kept.
TEST(StringList, WritingQuotesAndEscapes) {
    struct { qvdoc_string_list list; const char* text; } cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a\"b", "c\\d"}, "\"a\\\"b\",\"c\\\\d\""},
        {{"x", "x", "y z"}, "\"x\",\"x\",\"y z\""},
    };
    for (const auto& c : cases) {
        std::string text;
        encode_string_list(c.list, text);
        EXPECT_EQ(text, c.text);
        qvdoc_string_list back;
        decode_string_list(text, back);
        EXPECT_EQ(back, c.list) << c.text;
    }
}

// Malformed text costs only the part from the fault on: the items completed before it stay. In the
// third case "a" is complete, the x after it ends the reading, and "b" is lost although it is well
// formed.
TEST(StringList, ReadingMalformedText) {
    struct { const char* text; qvdoc_string_list list; } cases[] = {
        {" , \"a\" ,,\t\"b\"\n", {"a", "b"}},  // blanks and extra commas skipped
        {"a\"b\"", {}},                      // does not begin with a quote
        {"\"a\"x\"b\"", {"a"}},              // junk after a complete item ends the list
        {"\"a\",\"unclosed", {"a"}},         // missing closing quote: dropped
        {"\"a\",\"tail\\", {"a"}},           // a backslash at the very end ends the (unclosed) item
        {"\"q\\x\\\"\"", {"qx\""}},          // a backslash takes any character
        {"\"\"\"\"", {"", ""}},              // two empty items with nothing between
    };
    for (const auto& c : cases) {
        // Starts with an old item to show that decoding replaces the list and does not append to
        // it, even when nothing can be read.
        qvdoc_string_list out = {"stale"};
        decode_string_list(c.text, out);
        EXPECT_EQ(out, c.list) << c.text;
    }
    // Text with loose blanks is accepted, but writing it again gives the one form without them.
    qvdoc_string_list out;
    decode_string_list(" \"a\" , \"b\"", out);
    std::string again;
    encode_string_list(out, again);
    EXPECT_EQ(again, "\"a\",\"b\"");
}

TEST_F(TaskStoreTest, LoadsEveryKeyAsATask) {
    for (const char* name : {"10", "2", "1", "junk", "99999999999"}) {
        std::string path = std::string(k_task_list_key_path) + "\\" + name;
        HKEY k = nullptr;
        ASSERT_EQ(reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
        reg_close_key(k);
    }
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    std::vector<std::uint32_t> ids;
    for (const auto& t : list) ids.push_back(t->Id);
    // The store enumerates keys in name order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 10, 2, 0, 0}));
    // The largest 32-bit id is still read exactly. Leading digits count and the rest is ignored,
    // and a minus sign gives 0 instead of wrapping round to a large id.
    EXPECT_EQ(task_id_from_key_name("4294967295"), 4294967295u);
    EXPECT_EQ(task_id_from_key_name("12abc"), 12u);
    EXPECT_EQ(task_id_from_key_name("-3"), 0u);
}

TEST_F(TaskStoreTest, NoTaskListKey) {
    qvdoc_task_list list;
    // The list starts with one task, so the test also proves that a failed load leaves it empty
    // and not as it was.
    list.push_back(rc_make<qvdoc_task>());
    EXPECT_FALSE(load_task_list(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(read_seq_no(), 0u);
}

// The search starts at the number of tasks plus one and goes up past ids in use. For {4, 3, 5} it
// starts at 4, finds 4 and 5 taken and gives 6; for {2, 3} it starts at 3 and gives 4, so the free
// 1 below is not used.
TEST(TaskIds, FirstFreeFromCountPlusOne) {
    struct { std::vector<std::uint32_t> ids; std::uint32_t next; } cases[] = {
        {{}, 1}, {{1, 3}, 4}, {{2, 3}, 4}, {{1, 2}, 3}, {{5, 7}, 3}, {{4, 3, 5}, 6},
    };
    for (const auto& c : cases) {
        qvdoc_task_list list;
        for (auto id : c.ids) {
            list.push_back(rc_make<qvdoc_task>());
            list.back()->Id = id;
        }
        rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
        add_task_with_new_id(list, t);
        EXPECT_EQ(t->Id, c.next);
        EXPECT_EQ(list.back(), t);
        // One reference is held by t and one by the list, so adding shares the task and neither
        // copies it nor leaks a reference.
        EXPECT_EQ(t->ref_count(), 2);
    }
}

TEST_F(TaskStoreTest, DeletedTaskIsNeverWrittenAgain) {
    rc_ptr<qvdoc_task> t = full_task(2);
    ASSERT_TRUE(t->save(false));
    ASSERT_TRUE(t->remove_key());
    // The flag is set on the object in memory, which a run may still hold after its key is gone.
    // From here on even a full save must refuse, or the deleted task would come back at the next
    // load.
    t->State |= TS_DELETED;
    EXPECT_FALSE(t->save(true));
    EXPECT_FALSE(t->save(false));
    EXPECT_FALSE(t->remove_key());
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    EXPECT_TRUE(list.empty());
}

// A task removed from the store by another writer (an import) while a server
// still holds it: a run's save finds no key and makes none, not even the list
// key; only a full save, the operator's, stores the task again.
TEST_F(TaskStoreTest, ARunTimeSaveMakesNoKeyThatIsNotThere) {
    rc_ptr<qvdoc_task> one = full_task(1), three = full_task(3);
    ASSERT_TRUE(one->save(false));
    ASSERT_TRUE(three->save(false));
    ASSERT_EQ(reg_delete_tree(HKEY_LOCAL_MACHINE, (std::string(k_task_list_key_path) + "\\3").c_str()), ERROR_SUCCESS);
    three->LastRun += 60;
    // Both narrow scopes must report no_key, a result of its own that a caller can tell from a
    // failed write.
    for (qvdoc_save_scope scope : {qvdoc_save_scope::runtime, qvdoc_save_scope::old_files})
        EXPECT_EQ(three->save_to_store(scope), qvdoc_save_result::no_key);
    // Task 1 still has its key, so the same kind of save goes through for it.
    ASSERT_TRUE(one->save(true));
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Id, 1u);

    // Now the list key goes as well, so a save that created the missing parents of its key would
    // be caught by the open below.
    ASSERT_EQ(reg_delete_tree(HKEY_LOCAL_MACHINE, k_task_list_key_path), ERROR_SUCCESS);
    for (qvdoc_save_scope scope : {qvdoc_save_scope::runtime, qvdoc_save_scope::old_files})
        EXPECT_EQ(one->save_to_store(scope), qvdoc_save_result::no_key);
    HKEY k = nullptr;
    // Opens without creating; open_task_key would make the key and hide what is tested here.
    EXPECT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, k_task_list_key_path, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

    // A full save builds the list key and the task key again and writes the run values too,
    // including the LastRun that was moved on by 60 while the key was missing.
    ASSERT_TRUE(three->save(false));
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    expect_settings_equal(*list[0], *three);
    expect_runtime_equal(*list[0], *three);
}

// The save a run makes before it writes its page: the names entered among the
// old files and the sequence counter, in one transaction, and nothing else of
// the task.
TEST_F(TaskStoreTest, ASaveOfTheOldFilesWritesThemAndTheCounterOnly) {
    rc_ptr<qvdoc_task> t = full_task(1);
    ASSERT_TRUE(t->save(false));
    // Keeps the stored time, because LastRun is then moved on in memory only; the loaded task must
    // show the old time next to the new OldFiles.
    const std::uint32_t last_run = t->LastRun;
    t->LastRun += 60;
    t->OldFiles.push_back("plant_0042.htm");
    const std::uint32_t seq_no = 0x42;
    // The counter is handed over by pointer so that it is written together with the names.
    ASSERT_EQ(t->save_to_store(qvdoc_save_scope::old_files, nullptr, &seq_no), qvdoc_save_result::saved);
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->OldFiles, t->OldFiles);
    EXPECT_EQ(list[0]->LastRun, last_run);
    EXPECT_EQ(read_seq_no(), seq_no);
}

TEST_F(TaskStoreTest, FailedKeyDeletionIsLogged) {
    rc_ptr<qvdoc_task> t = full_task(6);
    ASSERT_TRUE(t->save(false));
    // A key with a subkey cannot be deleted.
    std::string sub = std::string(k_task_list_key_path) + "\\6\\extra";
    HKEY k = nullptr;
    ASSERT_EQ(reg_create_key_ex(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    reg_close_key(k);
    EXPECT_FALSE(t->remove_key());
    std::string log;
    // Reads whatever files lie in the home folder, so the test does not depend on the name of the
    // log.
    for (auto& e : std::filesystem::directory_iterator(home_)) log += read_whole_file(e.path());
    EXPECT_NE(log.find("Error deleting the stored task 6: error code 5\r\n"), std::string::npos) << log;
    // The message about a task must not carry its password into the log, not even in the stored
    // form.
    EXPECT_EQ(log.find(t->Ftp.Password), std::string::npos);
}

TEST_F(TaskStoreTest, DemoTaskListLoads) {
    // PAGEWELL_TEST_DATA has to be set in the environment, as there is no fallback for it.
    const std::string text = read_whole_file(std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/server/tasks.reg");
    std::string error;
    ASSERT_TRUE(reg_import_text(text, error)) << error;
    EXPECT_EQ(read_seq_no(), 2u);
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->Id, 1u);
    EXPECT_EQ(list[0]->Flags, TF_SCHEDULED | TF_DAILY);
    EXPECT_EQ(list[0]->Start, 6u * 3600);
    EXPECT_EQ(list[0]->Cmd.NodeID, -1);
    EXPECT_EQ(list[0]->OldFiles, (qvdoc_string_list{"daily_0001.htm", "daily_0001_1.png"}));
    EXPECT_EQ(list[1]->Period, 900u);
    // What a full save writes is what the file holds.
    ASSERT_TRUE(list[1]->save(false));
    std::string out;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, k_task_list_key_path, out));
    EXPECT_EQ(out, text);
}

// The operator's guide tells the task file: its example loads as the task it
// describes, and its Flags and weekday bits are the ones the server reads.
TEST_F(TaskStoreTest, TheGuidesTaskFileReadsAsItSays) {
    // Exactly one example of this kind may stand in the guide, so a second one has to be given its
    // own check here.
    const std::vector<help_block> example = help_blocks("qv50help-operator.html", "reg");
    ASSERT_EQ(example.size(), 1u);
    std::string error;
    ASSERT_TRUE(reg_import_text(example[0].text + "\n", error)) << error;
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Flags, TF_SCHEDULED | TF_DAILY);
    EXPECT_EQ(list[0]->Start, 6u * 3600);
    EXPECT_EQ(list[0]->SrcPath, "/srv/templates/shift.htm");

    const std::string guide = read_whole_file(PAGEWELL_SOURCE_DIR "/res/help/qv50help-operator.html");
    const std::size_t table = guide.find("<table id=\"task-flags\">");
    ASSERT_NE(table, std::string::npos);
    // Cuts out the one table, so that rows of other tables in the guide are not taken for flags.
    const std::string rows = guide.substr(table, guide.find("</table>", table) - table);
    const std::pair<const char*, std::uint32_t> flags[] = {
        {"Run by schedule", TF_SCHEDULED}, {"Periodically", TF_PERIODIC},
        {"Using shift table", TF_SHIFTS},   {"Every day", TF_DAILY},
        {"Run by command from KNV", TF_BY_COMMAND}, {"paused", TF_PAUSED},
        {"Print report", TF_PRINT},         {"Publish to the Internet", TF_PUBLISH},
        {"Send by e-mail", TF_MAIL},        {"Delete files after processing", TF_DELETE_AFTER},
    };
    int told = 0;
    for (std::size_t at = rows.find("<tr><td>"); at != std::string::npos; at = rows.find("<tr><td>", at + 1), ++told) {
        // The row start is 8 characters long, so the mask is the 8 hex digits right after it. The
        // search for the label begins there too, which skips the cell of the mask and finds the
        // next one.
        const std::uint32_t bit = static_cast<std::uint32_t>(std::stoul(rows.substr(at + 8, 8), nullptr, 16));
        const std::size_t label = rows.find("<td>", at + 8) + 4;
        const std::string name = rows.substr(label, rows.find("</td>", label) - label);
        bool known = false;
        for (const auto& [flag_name, flag] : flags)
            if (name == flag_name) {
                EXPECT_EQ(bit, flag) << name;
                known = true;
            }
        // A label in the guide that matches no entry above fails here, so changing its wording
        // means changing both places.
        EXPECT_TRUE(known) << name;
    }
    // Without this count a table whose markup changed would give no rows and pass unchecked.
    EXPECT_EQ(told, 10);

    const std::vector<help_statement> weekdays = help_statements("weekday-mask");
    ASSERT_EQ(weekdays.size(), 1u);
    const char* const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // The statement is a list separated by commas, each item a hex mask followed by the name of a
    // day; reading with >> skips the blanks around them.
    std::istringstream said(weekdays[0].text);
    int named = 0;
    for (std::string item; std::getline(said, item, ',');) {
        std::istringstream words(item);
        std::string hex, day;
        words >> hex >> day;
        const std::uint32_t mask = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
        // Tries the mask on all seven days, with 0 as Sunday: it must allow the named day and
        // refuse the other six, so a mask with an extra bit fails as well.
        for (int wday = 0; wday < 7; ++wday) EXPECT_EQ(weekday_allowed(mask, wday), day == days[wday]) << item;
        ++named;
    }
    EXPECT_EQ(named, 7);
}

TEST_F(TaskStoreTest, SequenceNumber) {
    EXPECT_EQ(read_seq_no(), 0u);
    ASSERT_TRUE(save_seq_no(65535));
    EXPECT_EQ(read_seq_no(), 65535u);
    // Going from 65535 down to 1 shows that the saved number simply replaces the old one, so the
    // counter can start over.
    ASSERT_TRUE(save_seq_no(1));
    EXPECT_EQ(read_seq_no(), 1u);
    // The counter does not show up as a task.
    qvdoc_task_list list;
    ASSERT_TRUE(load_task_list(list));
    EXPECT_TRUE(list.empty());
}

// A stored text: the literal's bytes and its terminating zero.
template <std::size_t N>
std::string stored(const char (&s)[N]) {
    // N includes the terminating zero, and passing the length keeps zeros inside the text, where
    // building from the pointer alone would stop at the first one.
    return std::string(s, N);
}

// A stored text that a task cannot be run with, as an import or an older store
// may hold it: the task is left out with the value and the character, its key
// stays as it was, and the tasks beside it load.
TEST_F(TaskStoreTest, ATaskHoldingAControlCharacterIsRefusedByName) {
    // The character named is the first bad one in the value, so the first case gives U+0000 though
    // others follow. Text is judged by character and not by byte: C2 85 is refused as U+0085,
    // while C2 A0 loads. A zero counts only if text follows it, and a line feed is found even
    // behind a backslash in a list. A tab is refused in Ftp.Host but loads in Mail.Subject and
    // DstPath.
    struct {
        const char* value;
        std::string data;  // as stored
        const char* character;  // null: loaded
    } cases[] = {
        {"DstPath", stored("reports/good\0.htm\x01\x02\t\x1b\x7f\r\nX"), "U+0000"},
        {"SrcPath", stored("a\x1b.htm"), "U+001B"},
        {"Ftp.Host", stored("ftp\t.example.com"), "U+0009"},
        {"Mail.AddrTo", stored("ops@example.com\r\n"), "U+000D"},
        {"Mail.Subject", stored("Shift\x7f"), "U+007F"},
        {"Mail.Profile", stored("pl\xc2\x85nt"), "U+0085"},
        {"Ftp.Password", stored("A7\0B6"), "U+0000"},
        {"OldFiles", stored("\"old\",\"a\\\x0a\""), "U+000A"},
        {"Mail.Subject", stored("Shift\treport \xc2\xa0\xc3\xa9"), nullptr},  // a tab, NBSP and é
        {"DstPath", stored("/srv/out/tab\there.htm\0"), nullptr},  // zeros after the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + (c.character ? c.character : "loads"));
        // A sound task stands beside the doubtful one in each round, to show that a refusal does
        // not stop the rest from loading.
        ASSERT_TRUE(full_task(1)->save(false));
        HKEY k = open_task_key(2);
        // Written with its exact length, since the data may hold zeros in the middle.
        ASSERT_EQ(reg_set_value_ex(k, c.value, REG_SZ, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
                  ERROR_SUCCESS);
        reg_close_key(k);
        std::string before;
        ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, k_task_list_key_path, before));
        qvdoc_task_list list;
        std::vector<refused_task> refused;
        std::string error;
        ASSERT_TRUE(load_task_list(list, &error, &refused));
        // A refused task is not a failed load: the call returns true, error stays empty, and the
        // refusal is told only through the refused list.
        EXPECT_EQ(error, "");
        if (!c.character) {
            EXPECT_EQ(list.size(), 2u);
            EXPECT_TRUE(refused.empty());
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]->Id, 1u);
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].key_name, "2");
            EXPECT_EQ(refused[0].id, 2u);
            EXPECT_EQ(refused[0].why.value, c.value);
            EXPECT_EQ(refused[0].why.character, c.character);
        }
        std::string after;
        ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, k_task_list_key_path, after));
        EXPECT_EQ(after, before) << "loading writes nothing";
        // Takes key 2 away again, so the next case does not inherit its bad value. After the last
        // case only task 1 is left, which the counts after the import rely on.
        task_key key;
        ASSERT_TRUE(key.list.open(true));
        ASSERT_TRUE(key.remove("2"));
    }

    // The same through an import of the store's text form.
    std::string error;
    // hex(1) gives the raw bytes of a text value, which lets the import bring in a zero with more
    // text behind it, something a quoted string could not show.
    ASSERT_TRUE(reg_import_text("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" + std::string(k_task_list_key_path) +
                                    "\\5]\n\"DstPath\"=hex(1):72,00,2e,68,74,6d,00\n\n",
                                error))
        << error;
    qvdoc_task_list list;
    std::vector<refused_task> refused;
    ASSERT_TRUE(load_task_list(list, nullptr, &refused));
    EXPECT_EQ(list.size(), 1u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].why.value, "DstPath");

    // A new task never takes a refused task's key over.
    rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
    qvdoc_task_list none;
    // The list is empty, so the search starts at 1; 1 and 2 are passed in as taken, which leaves
    // 3.
    add_task_with_new_id(none, t, {1, 2});
    EXPECT_EQ(t->Id, 3u);
}

}  // namespace
