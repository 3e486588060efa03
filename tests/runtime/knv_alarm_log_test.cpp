/*
 * Checks how the alarm log reader attaches to a runtime, pages through its events and gives
 * everything back. Most tests run against the simulated runtime, which serves a log of 300 records
 * from a folder, counts the calls made to it and fails where a test tells it to. The last test
 * uses a scripted log in this process that can deliver too many records, impossible counts or
 * answers from another thread. A read sends a request and gets its records through the OnRecords
 * callback; the next one resumes at the id of the last record taken. The reader has to be attached
 * before it can filter or read.
 */
#include "runtime/knv_alarm_log.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <set>

#include "monitor/project.h"
#include "tests/support/plant_fixture.h"

namespace {

// The reader is ended with delete and not with Release, although it also takes the runtime's
// callbacks.
struct reader_deleter {
    void operator()(knv_runtime_alarm_log* r) const { delete r; }
};
using reader_ptr = std::unique_ptr<knv_runtime_alarm_log, reader_deleter>;

class AlarmLogTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        // A node whose log holds 300 records with ids 1..300.
        std::filesystem::create_directory(root + "/Log300");
        std::string ev;
        // Severity follows the last digit of the id: record 18 gets 800, record 120 gets 0. All
        // records carry the same time, so the id is what tells them apart.
        for (int i = 1; i <= 300; ++i)
            ev += std::to_string(i) + "\t2026-03-01T08:00:00.000\t1\t" + std::to_string(i % 10 * 100) + "\tTEMP1\tC\tEvent " +
                  std::to_string(i) + "\n";
        write_file("Log300/events.txt", ev);
        qv_set_local_node(root + "/Log300");
        ASSERT_EQ(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, knv.put_void()), S_OK);
        reader.reset(knv_runtime_alarm_log::create());
        ASSERT_TRUE(reader);
    }
    // The reader goes before the service it may still be attached to. The wait limit is shared by
    // the whole process, so it is set back here even when the test that lowered it has failed.
    void TearDown() override {
        reader.reset();
        knv.reset();
        knv_set_event_wait_limit_ms(knv_default_event_wait_limit_ms);
        plant_fixture::TearDown();
    }
    // Reads pages until one gives 0 or fails; the ids in order.
    std::vector<std::uint32_t> read_all(int page, std::vector<int>* sizes = nullptr) {
        std::vector<std::uint32_t> ids;
        std::vector<knv_event_record> buf(page);
        // The bound on the rounds stops a reader that never reaches the end from hanging the test.
        // The closing 0 or -1 is recorded in sizes too.
        for (int guard = 0; guard < 100; ++guard) {
            int n = reader->read(page, buf.data());
            if (sizes) sizes->push_back(n);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) ids.push_back(buf[i].id);
        }
        return ids;
    }

    com_ptr<IqvKNV> knv;
    reader_ptr reader;
};

}  // namespace

TEST_F(AlarmLogTest, PagesResumeAtTheBookmarkWithoutDuplicates) {
    ASSERT_TRUE(reader->attach(knv.get()));
    EXPECT_TRUE(reader->is_attached());
    reader->restart();
    std::vector<int> sizes;
    auto ids = read_all(128, &sizes);
    // Each later page starts with the bookmarked record, which is dropped. The first gives 1 to
    // 128; the second receives 128 to 255 and keeps 127; the third receives 255 to 300, 46
    // records, and keeps 45; the last receives only 300 and keeps nothing. That makes one
    // SeekFirst and three SeekBookmark calls.
    EXPECT_EQ(sizes, (std::vector<int>{128, 127, 45, 0}));
    ASSERT_EQ(ids.size(), 300u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(qv_calls("IqvEventLog::SeekFirst"), 1);
    EXPECT_EQ(qv_calls("IqvEventLog::SeekBookmark"), 3);

    // Restarting lists the whole log again.
    reader->restart();
    // With pages of 100 the sizes would be 100, 99, 99, 2 and 0, again 300 records in total.
    EXPECT_EQ(read_all(100).size(), 300u);
}

TEST_F(AlarmLogTest, Filters) {
    EXPECT_EQ(reader->set_filter(0, 1, nullptr), E_POINTER) << "no log yet";
    ASSERT_TRUE(reader->attach(knv.get()));
    knv_event_filter f{};
    f.min_severity = 800;
    // A maximum of -1 sets no upper limit: records with 800 and with 900 both come through.
    f.max_severity = -1;
    copy_to_wide_field(f.text_mask, "Event 1*", 48);
    ASSERT_EQ(reader->set_filter(0, 1, &f), S_OK);
    reader->restart();
    auto ids = read_all(128);
    // Severity is id % 10 * 100: ids 18, 19, 108, 109, ..., 198, 199 among "Event 1*".
    std::set<std::uint32_t> want;
    for (std::uint32_t i = 1; i <= 300; ++i)
        if (i % 10 >= 8 && std::to_string(i)[0] == '1') want.insert(i);
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()), want);
    // The set hides a record that was read twice; comparing the number of ids shows it.
    EXPECT_EQ(ids.size(), want.size());

    // This also starts the call counts again; otherwise the SetFilter call made above would still
    // be counted.
    qv_faults_reset();
    // With both numbers 0 and no filter, the reader asks the runtime to clear its filter instead
    // of setting an empty one.
    ASSERT_EQ(reader->set_filter(0, 0, nullptr), S_OK);
    EXPECT_EQ(qv_calls("IqvEventLog::ClearFilter"), 1);
    EXPECT_EQ(qv_calls("IqvEventLog::SetFilter"), 0);
    reader->restart();
    EXPECT_EQ(read_all(128).size(), 300u);
}

TEST_F(AlarmLogTest, ReadFailures) {
    knv_event_record buf[8];
    EXPECT_EQ(reader->read(8, buf), -1) << "not attached";
    ASSERT_TRUE(reader->attach(knv.get()));

    qv_fault status;
    // Here the call itself goes through and the trouble is told by a status, which has to fail the
    // read just as an error code does.
    status.status = 4;
    qv_fault_set("IqvEventLog::RequestRecords", status);
    EXPECT_EQ(reader->read(8, buf), -1) << "the runtime reported a status";

    qv_fault hr;
    hr.hr = E_FAIL;
    qv_fault_set("IqvEventLog::RequestRecords", hr);
    EXPECT_EQ(reader->read(8, buf), -1);
    // A fault is used up by the call it hits, so this second read succeeds without any reset.
    EXPECT_EQ(reader->read(8, buf), 8) << "a failed read leaves the reader usable";
    EXPECT_EQ(reader->read(-1, buf), -1);
    EXPECT_EQ(reader->read(8, nullptr), -1);
}

TEST_F(AlarmLogTest, AWaitWithoutAnswerEndsAtTheLimit) {
    ASSERT_TRUE(reader->attach(knv.get()));
    // The limit is lowered so that the test waits 150 ms instead of the default time.
    knv_set_event_wait_limit_ms(150);
    qv_fault silent;
    // The request is accepted but no records are ever delivered, so only the limit can end the
    // read.
    silent.silent = true;
    qv_fault_set("IqvEventLog::RequestRecords", silent);
    knv_event_record buf[8];
    EXPECT_EQ(reader->read(8, buf), -1);
    // It no longer listens to a runtime that may answer late.
    EXPECT_FALSE(reader->is_attached());
    EXPECT_EQ(reader->sink_count(), 0);
    EXPECT_EQ(qv_calls("IqvEventManager::Disconnect"), 1);
}

TEST_F(AlarmLogTest, FailedAttachUndoesWhatSucceeded) {
    // The cases follow the order of the steps in attach. Both opening and closing the log are
    // counted as Open, so a failure after the log was opened shows 2 opens. A failed Connect has
    // nothing to disconnect; each later failure disconnects once.
    struct {
        const char* method;
        long opens, disconnects;
    } cases[] = {
        {"IqvEventManager::Connect", 0, 0},
        {"IqvEventManager::GetEventLog", 0, 1},
        {"IqvEventLog::Open", 1, 1},                           // the failed open is not closed
        {"IConnectionPointContainer::FindConnectionPoint", 2, 1},
    };
    for (auto& c : cases) {
        // The counts start from 0 for each case; without this they would add up over the table.
        qv_faults_reset();
        qv_fault f;
        f.hr = E_FAIL;
        qv_fault_set(c.method, f);
        EXPECT_FALSE(reader->attach(knv.get())) << c.method;
        EXPECT_FALSE(reader->is_attached());
        EXPECT_EQ(qv_calls("IqvEventLog::Open"), c.opens) << c.method;
        EXPECT_EQ(qv_calls("IqvEventManager::Disconnect"), c.disconnects) << c.method;
        EXPECT_EQ(reader->sink_count(), 0);
    }
    // Something that is no node service.
    auto* p = qv_new_project();
    EXPECT_FALSE(reader->attach(p));
    p->Release();
    // And a clean attach and detach pair every call.
    qv_faults_reset();
    ASSERT_TRUE(reader->attach(knv.get()));
    EXPECT_EQ(reader->sink_count(), 1);
    reader->detach();
    // One of these calls opens the log in attach, the other closes it in detach.
    EXPECT_EQ(qv_calls("IqvEventLog::Open"), 2);
    EXPECT_EQ(qv_calls("IqvEventManager::Disconnect"), 1);
    EXPECT_EQ(reader->sink_count(), 0);
}

namespace {

// A runtime whose log answers at once, inside the request, with whatever
// delivery the test sets up.
struct scripted_log final : com_object<IqvKNV, IqvEventManager, IqvEventLog, IConnectionPointContainer> {
    scripted_log() : point(static_cast<IConnectionPointContainer*>(this), IID_IqvEventClient) {}
    // The ids must ascend, because SeekBookmark walks forward to the first id that is not below
    // the one asked for.
    std::vector<knv_event_record> records;
    std::size_t position = 0;
    int extra = 0;            // records delivered beyond what was asked
    int forced_count = 0;     // when not 0: the count reported, whatever was sent
    bool from_thread = false; // deliver later from a thread of the runtime's own
    std::thread worker;
    com_connection_point point;

    // Each pointer from sinks() carries a reference that is released here after the call. The cast
    // needs no query because the connection point was made for IqvEventClient.
    void deliver(const knv_event_record* r, int n) {
        for (IUnknown* s : point.sinks()) {
            static_cast<IqvEventClient*>(s)->OnRecords(0, r, n, 0);
            s->Release();
        }
    }
    // The methods that answer E_NOTIMPL are there because the interfaces are abstract and the
    // class could not be created without them.
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT ReadCurrent(int, knv_value_request*, DWORD*, WORD*) override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT WriteValue(int, WORD, BYTE, int) override { return E_NOTIMPL; }
    HRESULT Reserved11(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved12(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT GetArchive(IUnknown**) override { return E_NOTIMPL; }
    HRESULT Reserved16(int, int) override { return E_NOTIMPL; }
    HRESULT GetState(WORD*) override { return E_NOTIMPL; }
    HRESULT Connect(const GUID*) override { return S_OK; }
    HRESULT Disconnect() override { return S_OK; }
    // The same object plays the log as well. AddRef is needed because the caller owns the pointer
    // it receives and will release it.
    HRESULT GetEventLog(IUnknown** out) override {
        *out = static_cast<IqvEventLog*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Open(int) override { return S_OK; }
    HRESULT SetFilter(int, int, const knv_event_filter*) override { return S_OK; }
    HRESULT ClearFilter() override { return S_OK; }
    // The search stops at the bookmarked record itself, so that record is delivered again and the
    // reader has to skip it. An id beyond the last record leaves the position at the end.
    HRESULT SeekBookmark(DWORD id) override {
        position = 0;
        while (position < records.size() && records[position].id < id) ++position;
        return S_OK;
    }
    HRESULT SeekFirst() override { position = 0; return S_OK; }
    HRESULT SeekLast() override { position = records.size(); return S_OK; }
    HRESULT SeekPosition(int p, int) override { position = p; return S_OK; }
    HRESULT SeekTime(FILETIME) override { return S_OK; }
    // The position does not move on after a delivery; the next read seeks again by bookmark. With
    // 10 records, position 0, max 3 and extra 4, seven records are sent.
    HRESULT RequestRecords(int max) override {
        std::size_t n = std::min(records.size() - position, static_cast<std::size_t>(max + extra));
        int count = forced_count ? forced_count : static_cast<int>(n);
        const knv_event_record* from = records.data() + position;
        if (from_thread) {
            // Assigning to a std::thread that is still joinable ends the program, so an earlier
            // delivery is joined first.
            if (worker.joinable()) worker.join();
            worker = std::thread([this, from, count] {
                // The pause lets RequestRecords return and the reader begin to wait before the
                // answer arrives. The thread reads straight from records, which must not change
                // until it is joined.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                deliver(from, count);
            });
        } else {
            deliver(from, count);
        }
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint** out) override {
        *out = &point;
        point.AddRef();
        return S_OK;
    }
};

}  // namespace

TEST(AlarmLogDelivery, OnlyWhatFitsIsCopiedAndLateCallsCopyNothing) {
    auto* rt = new scripted_log;
    for (std::uint32_t i = 1; i <= 10; ++i) {
        knv_event_record r{};
        r.id = i;
        rt->records.push_back(r);
    }
    reader_ptr reader(knv_runtime_alarm_log::create());
    ASSERT_TRUE(reader->attach(static_cast<IqvKNV*>(rt)));

    // Asked for 3, the runtime sends 7: 3 are copied and the next read goes on after them.
    rt->extra = 4;
    // The buffer has one element more than the reads of 3 may fill, and its 0xAB pattern shows a
    // write past the capacity.
    knv_event_record buf[4];
    std::memset(buf, 0xAB, sizeof buf);
    ASSERT_EQ(reader->read(3, buf), 3);
    EXPECT_EQ(buf[2].id, 3u);
    EXPECT_EQ(buf[3].id, 0xABABABABu) << "nothing beyond the capacity";
    // The delivery starts with the bookmarked record 3, which is dropped, and the extra records
    // fill the page with 4, 5 and 6.
    ASSERT_EQ(reader->read(3, buf), 3);
    EXPECT_EQ(buf[0].id, 4u);

    // A delivery after the read ended copies nothing.
    std::memset(buf, 0xAB, sizeof buf);
    // The callback is called by hand with no read in progress; neither the buffer nor the bookmark
    // may change.
    reader->OnRecords(0, rt->records.data(), 5, 0);
    EXPECT_EQ(buf[0].id, 0xABABABABu);
    EXPECT_EQ(reader->last_id(), 6);

    // Counts the runtime cannot mean fail the read instead of indexing memory.
    rt->forced_count = -3;
    EXPECT_EQ(reader->read(3, buf), -1);
    // The limit is the largest count the reader takes, so one more is the smallest it must refuse
    // on that side.
    rt->forced_count = knv_event_delivery_limit + 1;
    EXPECT_EQ(reader->read(3, buf), -1);
    rt->forced_count = 0;
    rt->extra = 0;
    // The bookmarked record comes first again and is skipped.
    EXPECT_EQ(reader->read(4, buf), 3);
    EXPECT_EQ(buf[0].id, 7u);

    // A runtime that answers from a thread of its own wakes the waiting read.
    rt->from_thread = true;
    reader->restart();
    EXPECT_EQ(reader->read(4, buf), 4);
    EXPECT_EQ(buf[0].id, 1u);
    EXPECT_EQ(reader->read(4, buf), 3);
    EXPECT_EQ(buf[0].id, 5u);
    // The thread may still be inside deliver after it has woken the reader, and it uses the
    // runtime's connection point, so it is joined before the runtime is released.
    rt->worker.join();

    // The reader has to go first: only then is the reference from new the last one, and Release
    // can give 0.
    reader.reset();
    EXPECT_EQ(rt->Release(), 0u) << "the reader gave every reference back";
}
