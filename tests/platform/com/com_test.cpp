/*
 * Exercises the COM layer from the bottom up: GUID text, counted strings, interface lookup,
 * variants and arrays, the class registry and connection points. Leaks show as counts that do not
 * return to their start: g_live for test objects and bstr_live_count for strings. Out pointers
 * often start as a non-null value, so that a failing call is seen to clear them. The class
 * registry and the remote factory outlast a single call, so the test that fills them also empties
 * them.
 */
#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

constexpr IID IID_ITestA = guid_literal("{11111111-2222-3333-4444-555555555555}");
constexpr IID IID_ITestB = guid_literal("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
constexpr CLSID CLSID_Test = guid_literal("{01234567-89AB-CDEF-0123-456789ABCDEF}");

struct ITestA : IUnknown {
    static constexpr const IID& iid = IID_ITestA;
    virtual int a() = 0;
};
struct ITestB : IUnknown {
    static constexpr const IID& iid = IID_ITestB;
    virtual int b() = 0;
};

int g_live = 0;
// A new object carries one reference, which belongs to whoever called new. It must be attached to
// a pointer, handed to a variant or released, or g_live stays above zero.
struct test_object final : com_object<ITestA, ITestB> {
    test_object() { ++g_live; }
    ~test_object() override { --g_live; }
    int a() override { return 1; }
    int b() override { return 2; }
};

// Lacks ITestB, which lets the tests reach the refusals for a missing interface. It is not counted
// in g_live.
struct only_a final : com_object<ITestA> {
    int a() override { return 3; }
};

}  // namespace

TEST(Guid, StrictBracedForm) {
    GUID g;
    ASSERT_TRUE(guid_parse("{01234567-89AB-CDEF-0123-456789abcdef}", g));
    EXPECT_EQ(g.Data1, 0x01234567u);
    EXPECT_EQ(g.Data2, 0x89ABu);
    EXPECT_EQ(g.Data3, 0xCDEFu);
    // Data4 takes the last two groups byte by byte: "0123" gives 01 and 23, and "456789abcdef"
    // ends with EF at index 7.
    EXPECT_EQ(g.Data4[0], 0x01);
    EXPECT_EQ(g.Data4[7], 0xEF);
    // The input ended in lower case; the text form is always expected in capitals.
    EXPECT_EQ(guid_to_string(g), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(g, CLSID_Test);

    const char* bad[] = {
        "01234567-89AB-CDEF-0123-456789ABCDEF",     // no braces
        "{01234567-89AB-CDEF-0123-456789ABCDEF",    // no closing brace
        "{01234567-89AB-CDEF-0123-456789ABCDEF} ",  // trailing blank
        " {01234567-89AB-CDEF-0123-456789ABCDEF}",  // leading blank
        "{0123456789AB-CDEF-0123-456789ABCDEF-}",   // dashes misplaced
        "{01234567-89AB-CDEF-0123-456789ABCDEG}",   // not hex
        "{01234567-89AB-CDEF-0123-456789ABCDE}",    // too short
        "{01234567-89AB-CDEF-0123-456789ABCDEF0}",  // too long
        "{+1234567-89AB-CDEF-0123-456789ABCDEF}",   // sign
        "",
    };
    for (const char* t : bad) {
        EXPECT_FALSE(guid_parse(t, g)) << t;
        // g still holds the parsed id when the loop starts, so the first bad text shows that a
        // failed parse zeroes its output and does not leave the old value.
        EXPECT_EQ(g, GUID{}) << t;
    }
}

TEST(Bstr, LengthPrefixedAndNullIsEmpty) {
    long before = bstr_live_count();
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(bstr_to_narrow(nullptr), "");
    SysFreeString(nullptr);

    // The length comes from the prefix and not from a terminator: three units are 6 bytes, the
    // inner zero counts, and the terminator at index 3 does not. The expected std::string needs
    // its explicit length for the same reason.
    const char16_t with_nul[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(with_nul, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(bstr_to_narrow(s), std::string("a\0b", 3));
    SysFreeString(s);

    // With no source text the call still allocates the asked length, here four units.
    BSTR z = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(z), 4u);
    EXPECT_EQ(z[0], 0);
    SysFreeString(z);

    // Non-ASCII text survives the narrow round trip.
    BSTR u = bstr_from_narrow("Temp \xC2\xB0" "C \xE4\xB8\xAD");
    // Five units for "Temp ", then one each for the degree sign, C, the blank and the Chinese
    // character make 9, though the UTF-8 text has 12 bytes. The literal is split before C because
    // C would otherwise be read as another hex digit.
    EXPECT_EQ(SysStringLen(u), 9u);
    EXPECT_EQ(bstr_to_narrow(u), "Temp \xC2\xB0" "C \xE4\xB8\xAD");
    SysFreeString(u);
    EXPECT_EQ(bstr_live_count(), before);
}

TEST(ComObject, QueryInterfaceAndCounts) {
    auto* o = new test_object;
    EXPECT_EQ(g_live, 1);
    {
        com_ptr<ITestA> a;
        // attach takes over the reference from new without adding one, so the end of the block
        // drops the last reference and g_live falls to 0.
        a.attach(static_cast<ITestA*>(o));
        com_ptr<ITestB> b;
        ASSERT_EQ(a.query(b), S_OK);
        EXPECT_EQ(b->b(), 2);
        // The object holds one IUnknown base for each interface, at different addresses.
        // QueryInterface must always pick the same one, since COM callers compare these pointers
        // to tell objects apart.
        com_ptr<IUnknown> u1 = com_query<IUnknown>(a.get());
        com_ptr<IUnknown> u2 = com_query<IUnknown>(b.get());
        EXPECT_EQ(u1.get(), u2.get()) << "one identity from every interface";
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(a->QueryInterface(IID_IConnectionPoint, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(g_live, 0);
}

TEST(Variant, CopyAndClearOwnWhatTheyHold) {
    long before = bstr_live_count();
    auto* o = new test_object;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_UNKNOWN;
    // The plain assignment gives the variant the reference from new. The copy adds a second, so
    // the AddRef below returns 3; after its Release, the two clears drop the count to 0.
    a.punkVal = static_cast<ITestA*>(o);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(o->AddRef(), 3u);
    o->Release();
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(g_live, 0);

    SAFEARRAY* arr = SafeArrayCreateVector(VT_BSTR, 0, 3);
    ASSERT_NE(arr, nullptr);
    BSTR* data;
    ASSERT_EQ(SafeArrayAccessData(arr, reinterpret_cast<void**>(&data)), S_OK);
    // Element 1 is left null, so copying and clearing the array also meet a null string.
    data[0] = bstr_from_narrow("x");
    data[2] = bstr_from_narrow("zz");
    // The array counts as locked between SafeArrayAccessData and SafeArrayUnaccessData, so
    // destroying it is refused until the access ends.
    EXPECT_NE(SafeArrayDestroy(arr), S_OK) << "a locked array stays";
    SafeArrayUnaccessData(arr);
    a.vt = VT_ARRAY | VT_BSTR;
    a.parray = arr;
    // The array is now owned by a, and the copy must have its own array and strings: both variants
    // are cleared below, and shared contents would be freed twice. The upper bound is 0 + 3 - 1 =
    // 2.
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    LONG ub;
    SafeArrayGetUBound(b.parray, 1, &ub);
    EXPECT_EQ(ub, 2);
    EXPECT_EQ(bstr_to_narrow(static_cast<BSTR*>(b.parray->data)[2]), "zz");
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(bstr_live_count(), before);
    // 4294967295 elements of 8 bytes need about 32 GiB, a size that does not fit in 32 bits. The
    // call must fail and not return a smaller array.
    EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0xFFFFFFFFu), nullptr);
}

TEST(ClassRegistry, LocalAndRemoteCreation) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_SERVER, IID_ITestA, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);

    // The factory's own reference is dropped after QueryInterface has added the caller's. When the
    // interface is refused, that Release is the last one and frees the object.
    com_register_class(CLSID_Test, [](REFIID riid, void** out) {
        auto* o = new only_a;
        HRESULT hr = o->QueryInterface(riid, out);
        o->Release();
        return hr;
    });
    com_ptr<ITestA> a;
    ASSERT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_ITestA, a.put_void()), S_OK);
    EXPECT_EQ(a->a(), 3);
    // A non-null outer object asks for aggregation, which is refused even though the class and the
    // interface are both available.
    EXPECT_EQ(CoCreateInstance(CLSID_Test, a.get(), CLSCTX_SERVER, IID_ITestA, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_SERVER, IID_ITestB, &p), E_NOINTERFACE);

    // One of two interfaces.
    MULTI_QI two[2] = {{&IID_ITestA, nullptr, S_OK}, {&IID_ITestB, nullptr, S_OK}};
    // The partial result is a success code, so a caller must look at each entry's hr and release
    // the pointers it did get.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Test, nullptr, CLSCTX_SERVER, nullptr, 2, two), CO_S_NOTALLINTERFACES);
    EXPECT_EQ(two[0].hr, S_OK);
    ASSERT_NE(two[0].pItf, nullptr);
    two[0].pItf->Release();
    EXPECT_EQ(two[1].hr, E_NOINTERFACE);
    EXPECT_EQ(two[1].pItf, nullptr);

    // A named host: unreachable until a remote factory serves it.
    COSERVERINFO server{0, u"plc-7", nullptr, 0};
    MULTI_QI one{&IID_ITestA, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Test, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &one), HR_RPC_SERVER_UNAVAILABLE);
    EXPECT_EQ(HR_RPC_SERVER_UNAVAILABLE, hresult_of(0x800706BAu));
    EXPECT_EQ(one.hr, HR_RPC_SERVER_UNAVAILABLE);
    EXPECT_EQ(one.pItf, nullptr);

    std::u16string asked;
    com_set_remote_factory([&](std::u16string_view host, REFCLSID clsid, REFIID riid, void** out) {
        asked = host;
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, out);
    });
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Test, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &one), S_OK);
    EXPECT_EQ(asked, u"plc-7");
    ASSERT_NE(one.pItf, nullptr);
    one.pItf->Release();
    // The factory refers to the local string asked, so it must be withdrawn before this test
    // returns. Unregistering the class restores the state that the first check of this test relies
    // on.
    com_set_remote_factory({});
    com_unregister_class(CLSID_Test);
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_SERVER, IID_ITestA, &p), REGDB_E_CLASSNOTREG);
}

namespace {
// A minimal event source with one connection point for one sink interface. The point is a member
// and is told its owner; callers get a counted reference to it.
struct source final : com_object<IConnectionPointContainer> {
    explicit source(const IID& sink_iid = IID_ITestA) : point(this, sink_iid) {}
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        *out = nullptr;
        if (!(riid == point.sink_iid())) return CONNECT_E_NOCONNECTION;
        *out = &point;
        point.AddRef();
        return S_OK;
    }
    com_connection_point point;
};
}  // namespace

TEST(ConnectionPoint, AdviseHoldsTheSinkUntilUnadvise) {
    auto* src = new source;
    auto* sink = new test_object;
    com_ptr<IConnectionPoint> cp;
    ASSERT_EQ(src->FindConnectionPoint(IID_ITestA, cp.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(static_cast<ITestA*>(sink), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(src->point.sink_count(), 1u);
    // sinks() hands out counted references, so each is released after use. The cast is valid only
    // because the point keeps the sink as a pointer to its own interface, ITestA here.
    for (IUnknown* s : src->point.sinks()) {
        EXPECT_EQ(static_cast<ITestA*>(s)->a(), 1);
        s->Release();
    }
    // An unknown cookie must leave the sink connected, and a cookie is good for one Unadvise only.
    EXPECT_EQ(cp->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);

    auto* wrong = new only_a;
    com_ptr<IConnectionPoint> cp_b;
    EXPECT_EQ(src->FindConnectionPoint(IID_ITestB, cp_b.put()), CONNECT_E_NOCONNECTION);
    // A sink without the point's interface cannot connect.
    auto* src2 = new source(IID_ITestB);
    EXPECT_EQ(src2->point.Advise(static_cast<ITestA*>(wrong), &cookie), CONNECT_E_CANNOTCONNECT);
    src2->Release();
    wrong->Release();

    // A sink still advised when the source goes is released with it.
    ASSERT_EQ(cp->Advise(static_cast<ITestA*>(sink), &cookie), S_OK);
    cp.reset();
    // The source goes while the sink is still connected and must release it. The test's own
    // reference is dropped next, so a missed release would leave g_live at 1.
    src->Release();
    sink->Release();
    EXPECT_EQ(g_live, 0);
}
