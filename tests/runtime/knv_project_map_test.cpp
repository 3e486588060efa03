/*
 * Checks the project map from loading to lookups, then the COM pointer wrapper it relies on. Most
 * map tests load the fixture's plant project, whose nodes 0 and 2 leave a gap at 1, and compare
 * addresses, names and numbers with what the project holds. Faults and call counts live in state
 * shared by the whole process, so a section that counts calls starts with qv_faults_reset. Where
 * the fixture's reader is too well behaved, odd_project takes its place through attach instead of
 * load.
 */
#include "runtime/knv_project_map.h"

#include "tests/support/plant_fixture.h"

namespace {
anyval str(const char* s) { return anyval_make_string(s); }
anyval num(int v) { return anyval_make_int(v); }
}  // namespace

using ProjectMapTest = plant_fixture;

TEST_F(ProjectMapTest, LoadsNodesNamesAndHosts) {
    knv_project_map map;
    ASSERT_TRUE(map.load(project.c_str()));
    // The count is the highest node number plus one, not the number of nodes present: nodes 0 and
    // 2 give 3, and entry 1 stays null.
    ASSERT_EQ(map.node_count(), 3);
    EXPECT_NE(map.node_interface(0), nullptr);
    EXPECT_EQ(map.node_interface(1), nullptr) << "no node 1 in the project";
    EXPECT_NE(map.node_interface(2), nullptr);

    knv_host_info h{"stale"};
    ASSERT_TRUE(map.host_info(0, &h));
    EXPECT_EQ(h.host, "");
    ASSERT_TRUE(map.host_info(2, &h));
    EXPECT_EQ(h.host, "127.0.0.254");
    // h still holds node 2's host here, so the empty text below shows that a refused call clears
    // its output too.
    EXPECT_FALSE(map.host_info(1, &h));
    EXPECT_EQ(h.host, "");

    std::string s;
    // The fields run node, object, channel, attribute, type: this is channel 1 of object 0 on node
    // 2.
    knv_chan_addr a{2, 0, 1, 0, 0};
    ASSERT_TRUE(map.node_name(&a, s));
    EXPECT_EQ(s, "Turbine");
    ASSERT_TRUE(map.channel_name(&a, s));
    EXPECT_EQ(s, "SPEED");
    ASSERT_TRUE(map.channel_unit(&a, s));
    EXPECT_EQ(s, "rpm");
    // Attribute 45 adds the suffix ".S" to the channel's code, while attribute 0 gives the bare
    // code.
    a = knv_chan_addr{0, 0, 3, 45, 0};
    ASSERT_TRUE(map.channel_code(&a, s));
    EXPECT_EQ(s, "TI-101.S");
    a.attribute = 0;
    ASSERT_TRUE(map.channel_code(&a, s));
    EXPECT_EQ(s, "TI-101");
    ASSERT_TRUE(map.attr_name(&a, s));
    EXPECT_EQ(s, "Value");
    a.channel = 7;
    a.attribute = 1;
    ASSERT_TRUE(map.attr_name(&a, s)) << "the channel's own attribute names";
    EXPECT_EQ(s, "Level low");
    // Channel -1 marks a reference to the object itself; cut to 16 bits it becomes 65535.
    a = knv_chan_addr{0, 5, -1, 0, 0};
    ASSERT_TRUE(map.object_name(&a, s));
    EXPECT_EQ(s, "Feed");

    // The name of an object reference is asked with channel 65535.
    qv_faults_reset();
    ASSERT_TRUE(map.channel_name(&a, s));
    EXPECT_EQ(s, "Feed");

    // The three nodes are a null entry, the count itself (one past the last index) and a negative
    // number. The text is refilled on each turn so that a call that fails without clearing it is
    // noticed.
    for (knv_chan_addr bad : {knv_chan_addr{1, 0, 3, 0, 0}, knv_chan_addr{3, 0, 3, 0, 0}, knv_chan_addr{-1, 0, 3, 0, 0}}) {
        s = "stale";
        EXPECT_FALSE(map.channel_name(&bad, s));
        EXPECT_EQ(s, "");
    }
    map.clear();
    EXPECT_EQ(map.node_count(), 0);
    EXPECT_FALSE(map.host_info(0, &h));
}

TEST_F(ProjectMapTest, FindNode) {
    knv_project_map map;
    ASSERT_TRUE(map.load(project.c_str()));
    // Names match without regard to case, and a float with a whole value counts as a number. A
    // string is looked up as a name, so "2x" gives -1 and not node 2.
    struct { anyval v; int want; } cases[] = {
        {str("Boiler"), 0}, {str("turbine"), 2}, {str("Nowhere"), -1}, {num(0), 0}, {num(2), 2},
        {num(-1), -1}, {num(3), -1} /* the node count */, {num(1), -1} /* a null entry */,
        {anyval_make_float(2.0), 2}, {anyval_make_string("2x"), -1}, {nullptr, -1},
    };
    for (auto& c : cases) EXPECT_EQ(map.find_node(c.v.get()), c.want);
}

TEST_F(ProjectMapTest, ResolveChannel) {
    knv_project_map map;
    ASSERT_TRUE(map.load(project.c_str()));
    knv_chan_addr a;

    // By number: only the channel type is asked of the runtime.
    qv_faults_reset();
    anyval ch = num(4), attr = num(45);
    // A null object value stands for object 0. The type in the result is not an input: it comes
    // from the single GetChannelType call.
    ASSERT_TRUE(map.resolve_channel(0, nullptr, ch.get(), attr.get(), &a));
    EXPECT_EQ(a.node, 0);
    EXPECT_EQ(a.object, 0);
    EXPECT_EQ(a.channel, 4);
    EXPECT_EQ(a.attribute, 45);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(qv_calls("IqvProjectNode::GetChannelType"), 1);
    EXPECT_EQ(qv_calls("IqvProjectNode::FindChannel"), 0);

    // By name in an object given by name: two lookups.
    qv_faults_reset();
    anyval obj = str("Feed"), chn = str("FLOW"), an = str("Limit");
    // The object must be resolved before the channel, because the channel name is searched within
    // it: FLOW is channel 0 of object 5.
    ASSERT_TRUE(map.resolve_channel(0, obj.get(), chn.get(), an.get(), &a));
    EXPECT_EQ(a.object, 5);
    EXPECT_EQ(a.channel, 0);
    EXPECT_EQ(a.attribute, 3);
    EXPECT_EQ(qv_calls("IqvProjectNode::FindObject"), 1);
    EXPECT_EQ(qv_calls("IqvProjectNode::FindChannel"), 1);

    // Each row spoils one input and leaves the others usable, so a refusal can be traced to that
    // input. The range check has to come before the cast: 65539 is 65536 + 3 and keeps just 3 in
    // 16 bits, and 256 keeps 0 in 8 bits.
    struct { int node; anyval obj, ch, attr; } fails[] = {
        {1, nullptr, num(3), num(0)},                 // null node entry
        {0, nullptr, nullptr, num(0)},                // no channel
        {0, nullptr, num(3), nullptr},                // no attribute
        {0, nullptr, str("NOSUCH"), num(0)},          // unknown name
        {0, nullptr, num(-1), num(0)},                // negative channel
        {0, nullptr, num(3), str("Nope")},            // unknown attribute name
        {0, nullptr, num(3), num(-2)},
        {0, str("Nope"), num(0), num(0)},
        {0, nullptr, num(99), num(0)},                // the runtime does not know it
        // Numbers that do not fit their fields are refused, not narrowed.
        {0, nullptr, num(65539), num(0)},             // would become channel 3
        {0, nullptr, num(65535), num(0)},             // would become the object marker
        {0, nullptr, num(3), num(256)},               // would become attribute 0
        {0, num(65536), num(3), num(0)},              // would become object 0
    };
    // find_object called directly applies the same limit and answers -1 instead of object 0.
    anyval huge = num(65536);
    EXPECT_EQ(map.find_object(0, huge.get()), -1);
    for (auto& f : fails) {
        EXPECT_FALSE(map.resolve_channel(f.node, f.obj.get(), f.ch.get(), f.attr.get(), &a));
    }
}

TEST_F(ProjectMapTest, AttributeByNameNeedsADirectory) {
    // This project has a node, an object and a channel but no attribute directory. The name
    // "Value" has nothing to be searched in, while the number 0 needs no search.
    write_file("nodir.qvp", "node 0 Boiler\nobject 0 Plant\nchannel 3 TEMP1\n");
    knv_project_map map;
    ASSERT_TRUE(map.load((root + "/nodir.qvp").c_str()));
    knv_chan_addr a;
    anyval ch = num(3), by_name = str("Value"), by_number = num(0);
    EXPECT_FALSE(map.resolve_channel(0, nullptr, ch.get(), by_name.get(), &a));
    EXPECT_TRUE(map.resolve_channel(0, nullptr, ch.get(), by_number.get(), &a));
}

TEST_F(ProjectMapTest, FailedLoadsLeaveTheMapEmpty) {
    knv_project_map map;
    EXPECT_FALSE(map.load((root + "/missing.qvp").c_str()));
    EXPECT_EQ(map.node_count(), 0);
    // A good load comes first, so the failed one after it shows that the earlier nodes are dropped
    // and not kept.
    ASSERT_TRUE(map.load(project.c_str()));
    qv_fault f;
    f.hr = E_FAIL;
    qv_fault_set("IqvProject::Load", f);
    EXPECT_FALSE(map.load(project.c_str()));
    EXPECT_FALSE(map.is_loaded());

    // A failed node count counts 0; a failed node leaves its entry null.
    qv_fault_set("IqvProject::GetNodeCount", f);
    ASSERT_TRUE(map.load(project.c_str()));
    EXPECT_EQ(map.node_count(), 0);
    // The fault hits one call and is then used up: GetNode fails for node 0 and works again for
    // node 2, and the count stays 3.
    qv_fault_set("IqvProject::GetNode", f);
    ASSERT_TRUE(map.load(project.c_str()));
    EXPECT_EQ(map.node_count(), 3);
    EXPECT_EQ(map.node_interface(0), nullptr);
    EXPECT_NE(map.node_interface(2), nullptr);
}

namespace {
// A project reader that answers what a faulty runtime might: a null text for
// an existing name and a node count that no project can have.
struct odd_project final : com_object<IqvProject, IqvProjectNode> {
    // Reported unchecked by GetNodeCount; the test changes it between two calls of attach.
    int count = 1;
    HRESULT Load(BSTR) override { return S_OK; }
    HRESULT GetNodeCount(int* c) override { *c = count; return S_OK; }
    HRESULT FindNode(BSTR, int* n) override { *n = 0; return S_OK; }
    // The object serves as its own node, since it implements both interfaces. The cast picks one
    // of the two bases, as IUnknown is reachable through either, and AddRef is needed because the
    // caller owns the reference it receives.
    HRESULT GetNode(int, IUnknown** out) override { *out = static_cast<IqvProject*>(this); AddRef(); return S_OK; }
    HRESULT GetDirectory(int, IUnknown** out) override { *out = nullptr; return E_NOTIMPL; }
    HRESULT GetNodeHost(int, BSTR* h) override { *h = nullptr; return S_OK; }
    HRESULT BrowseProject(BSTR, BSTR* p) override { *p = nullptr; return E_NOTIMPL; }
    HRESULT GetNodeName(int, BSTR* n) override { *n = nullptr; return S_OK; }
    HRESULT GetName(BSTR* n) override { *n = nullptr; return S_OK; }
    HRESULT GetObjectName(WORD, BSTR* n) override { *n = nullptr; return S_OK; }
    HRESULT GetChannelCount(WORD, int*) override { return E_NOTIMPL; }
    HRESULT GetChannel(WORD, int, int*) override { return E_NOTIMPL; }
    HRESULT GetChannelName(WORD, WORD, BSTR* n) override { *n = nullptr; return S_OK; }
    HRESULT GetChannelType(WORD, WORD, BYTE*) override { return S_OK; }
    HRESULT GetChannelObject(WORD, WORD, int, IUnknown** out) override { *out = nullptr; return E_NOTIMPL; }
    HRESULT FindObject(BSTR, int* o) override { *o = 0; return S_OK; }
    HRESULT FindChannel(BSTR, WORD, int* c) override { *c = 0; return S_OK; }
    HRESULT GetChannelCode(WORD, WORD, BYTE, BSTR* n) override { *n = nullptr; return S_OK; }
    HRESULT GetChannelUnit(WORD, WORD, BSTR* n) override { *n = nullptr; return S_OK; }
};
}  // namespace

TEST_F(ProjectMapTest, UntrustedAnswers) {
    // The test keeps the reference that comes with new, and the map takes its own in attach. That
    // is why p can still be used after map.clear() and why the last Release reaches 0.
    auto* p = new odd_project;
    knv_project_map map;
    map.attach(static_cast<IqvProject*>(p));
    knv_chan_addr a{0, 0, 3, 0, 0};
    std::string s = "stale";
    EXPECT_TRUE(map.channel_name(&a, s)) << "a null text is an empty name";
    EXPECT_EQ(s, "");
    knv_host_info h;
    EXPECT_TRUE(map.host_info(0, &h));
    EXPECT_FALSE(map.attr_name(&a, s)) << "no attribute directory object";

    // A negative count, one just above the limit and the largest int are all taken as 0, so none
    // of them sizes the node table. Attaching the same object again must also give back the
    // references of the attach before.
    for (int bad : {-5, knv_project_map::max_nodes + 1, 0x7FFFFFFF}) {
        p->count = bad;
        map.attach(static_cast<IqvProject*>(p));
        EXPECT_EQ(map.node_count(), 0) << bad;
    }
    map.clear();
    EXPECT_EQ(p->Release(), 0u) << "every reference given back";
}

TEST(KnvComPtr, CreatesAssignsAndReleases) {
    qv_register_servers();
    qv_set_local_node("");
    knv_com_ptr<> knv;
    // With an empty local node there is nothing to create, and a failed creation must leave the
    // pointer empty.
    EXPECT_LT(knv.create_instance(CLSID_QvKNV, CLSCTX_SERVER, nullptr), 0);
    EXPECT_FALSE(knv);
    COSERVERINFO server{0, u"127.0.0.253", nullptr, 0};
    // The host is not served yet; the same call succeeds further down once it is.
    EXPECT_EQ(knv.create_remote(CLSID_QvKNV, &server, CLSCTX_REMOTE_SERVER, nullptr), HR_RPC_SERVER_UNAVAILABLE);
    EXPECT_FALSE(knv);

    // On a served host.
    qv_serve_host("127.0.0.253", std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/monitor/plant/Turbine");
    ASSERT_EQ(knv.create_remote(CLSID_QvKNV, &server, CLSCTX_REMOTE_SERVER, nullptr), S_OK);
    WORD state = 0;
    ASSERT_TRUE(knv);
    EXPECT_EQ(knv->GetState(&state), S_OK);
    knv.release();
    // Served hosts and cached node data outlive this test unless they are dropped here, and later
    // tests would then find a host they expect to be missing.
    qv_stop_serving_hosts();
    qv_node_data::forget_all();

    knv_com_ptr<IqvProject> p;
    ASSERT_EQ(p.create_instance(CLSID_QvProject, CLSCTX_INPROC_SERVER, nullptr), S_OK);
    ASSERT_TRUE(p);
    knv_com_ptr<IqvProject> q;
    q.assign(p.get());
    EXPECT_EQ(q.get(), p.get());
    p.release();
    // The second release meets an empty pointer and must do nothing.
    p.release();
    EXPECT_FALSE(p);
    q.assign(nullptr);
    EXPECT_FALSE(q);
}
