#include <gtest/gtest.h>

#include "core/anyval.h"

namespace {
anyval make_text(const char* s) {
    anyval v;
    anyval_set_string(v, s);
    return v;
}

TEST(Anyval, StringReadings) {
    std::int32_t i = 0;
    double d = 0;
    EXPECT_TRUE(make_text("12\r\n")->get_int(i));
    EXPECT_EQ(i, 12);
    EXPECT_FALSE(make_text("1.5")->get_int(i));
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(make_text("1.5")->get_double(d));
    EXPECT_EQ(d, 1.5);
    // Parsers see the text up to its first NUL byte.
    anyval nul;
    anyval_set_text(nul, "7\0x", 3);
    EXPECT_EQ(nul->get_string()->size(), 3u);
    EXPECT_TRUE(nul->get_int(i));
    EXPECT_EQ(i, 7);
}

TEST(Anyval, KindsConvert) {
    std::string t = "stale";
    std::int32_t i = 0;
    double d = 0;
    anyval f;
    anyval_set_float(f, -2.9);
    EXPECT_TRUE(f->get_int(i));
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(f->to_text(t));
    EXPECT_EQ(t, "-2.9");
    EXPECT_EQ(f->get_string(), nullptr);

    anyval n;
    anyval_set_int(n, 42);
    EXPECT_TRUE(n->get_double(d));
    EXPECT_EQ(d, 42.0);
    EXPECT_TRUE(n->to_text(t));
    EXPECT_EQ(t, "42");
    EXPECT_EQ(n->type_code(), anyval_type_int);

    anyval v;
    anyval_set_vector(v, 3);
    EXPECT_EQ(v->type_code(), anyval_type_vector);
    EXPECT_TRUE(v->get_int(i));
    EXPECT_EQ(i, 3);
    EXPECT_TRUE(v->to_text(t));
    EXPECT_EQ(t, "3");
    EXPECT_EQ(v->get_vector()->at(0), nullptr);
    v->clear();
    EXPECT_TRUE(v->to_text(t));
    EXPECT_EQ(t, "0");
    anyval_set_vector(v, -5);
    EXPECT_TRUE(v->get_vector()->empty());

    anyval_imp* base = rc_new<anyval_imp>();
    t.assign(1, 'x');
    EXPECT_FALSE(base->to_text(t));
    EXPECT_EQ(t, "");
    EXPECT_FALSE(base->get_int(i));
    EXPECT_EQ(base->type_code(), anyval_type_none);
    base->release();
}

TEST(Anyval, SetterLeavesOtherHoldersAlone) {
    anyval a = make_text("old");
    anyval b = a;
    anyval_set_int(a, 5);
    EXPECT_EQ(*b->get_string(), "old");
    EXPECT_EQ(b->ref_count(), 1);
    EXPECT_EQ(a->ref_count(), 1);
}

TEST(Anyval, SetterCopiesTextOfTheValueItReplaces) {
    anyval a = make_text("keep me");
    anyval_set_string(a, a->get_string()->c_str());
    EXPECT_EQ(*a->get_string(), "keep me");
    anyval_set_text(a, a->get_string()->data(), 4);
    EXPECT_EQ(*a->get_string(), "keep");
}

// Filling a list one element at a time must not move the whole list on every
// step: the storage is reallocated a logarithmic number of times, the elements
// keep their values and counts, and padding shares the one fill value.
TEST(Anyval, GrowOneAtATimeReallocatesRarely) {
    anyval_vector v;
    anyval zero = anyval_make_int(0);
    int reallocations = 0;
    const anyval* storage = nullptr;
    for (std::size_t n = 1; n <= 100000; ++n) {
        anyval_grow(v, n, zero.get());
        if (v.data() != storage) {
            ++reallocations;
            storage = v.data();
        }
        v[n - 1] = anyval_make_int(static_cast<std::int32_t>(n - 1));
    }
    EXPECT_LE(reallocations, 40);
    for (std::size_t i = 0; i < v.size(); i += 9999) {
        ASSERT_EQ(v[i]->ref_count(), 1);
        std::int32_t x = -1;
        v[i]->get_int(x);
        EXPECT_EQ(x, static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(zero->ref_count(), 1);
    anyval_grow(v, v.size() + 5, zero.get());
    EXPECT_EQ(zero->ref_count(), 6);
    EXPECT_EQ(v.back().get(), zero.get());
    anyval_grow(v, 3, zero.get());  // never shrinks
    EXPECT_EQ(v.size(), 100005u);
}

TEST(Anyval, DeeplyNestedVectorReleasesWithoutRecursion) {
    anyval v;
    for (int i = 0; i < 1000000; ++i) {
        anyval outer;
        anyval_set_vector(outer, 1);
        (*outer->get_vector())[0] = v;
        v = outer;
    }
    v.reset();
    SUCCEED();
}
}  // namespace

#include "core/charset.h"

namespace {
// A leaf that counts its destruction, to see what a collection frees.
struct tracer final : anyval_imp_int {
    explicit tracer(int* gone) : gone(gone) {}
    ~tracer() override { ++*gone; }
    int* gone;
};

anyval new_list(std::initializer_list<anyval> elements) {
    anyval v = anyval::adopt(anyval_new_vector());
    for (const anyval& e : elements) v->get_vector()->push_back(e);
    return v;
}

// v[i] = x as the element assignment does it.
void store(const anyval& v, std::size_t i, const anyval& x) {
    (*v->get_vector())[i] = x;
    anyval_note_store(v.get(), x.get());
}

TEST(AnyvalCycles, CyclesThatOnlyHoldThemselvesAreFreedAndHeldOnesStay) {
    anyval_collect_cycles();
    int gone = 0;
    auto trace = [&] { return anyval::adopt(rc_new<tracer>(&gone)); };
    {
        // x[0] = x; a -> b -> a; a chain into a cycle; numbers stored are never noted.
        anyval x = new_list({anyval_make_int(1), trace()});
        store(x, 0, x);
        anyval a = new_list({anyval_make_int(0), trace()});
        anyval b = new_list({a, trace()});
        store(a, 0, b);
        anyval head = new_list({anyval_make_int(0)});
        store(head, 0, a);
        store(x, 1, anyval_make_int(5));  // drops the tracer at once
        EXPECT_EQ(gone, 1);
        EXPECT_EQ(anyval_noted_count(), 3u);
        // While held from outside nothing goes, and the values are whole.
        EXPECT_EQ(anyval_collect_cycles(), 0u);
        EXPECT_EQ(gone, 1);
        EXPECT_EQ((*x->get_vector())[0].get(), x.get());
        store(x, 0, x);
        store(a, 0, b);
        store(head, 0, a);
    }
    EXPECT_EQ(anyval_collect_cycles(), 3u);  // x, a, b; head went with its last holder
    EXPECT_EQ(gone, 3);
    EXPECT_EQ(anyval_noted_count(), 0u);

    // A cycle that something outside still reaches through another list stays.
    anyval outer;
    {
        anyval c = new_list({anyval_make_int(0), trace()});
        store(c, 0, c);
        outer = new_list({c});
    }
    EXPECT_EQ(anyval_collect_cycles(), 0u);
    EXPECT_EQ(gone, 3);
    {
        const anyval inner = (*outer->get_vector())[0];
        EXPECT_EQ((*inner->get_vector())[0].get(), inner.get());
        store(inner, 0, anyval_make_int(0));  // broken by hand: plain release frees it
    }
    // Nothing of this test outlives the counter its tracers write to.
    outer.reset();
    anyval_collect_cycles();
    EXPECT_EQ(gone, 4);
}

TEST(AnyvalCycles, DeepAndWideCyclesCollectWithoutRecursion) {
    anyval_collect_cycles();
    int gone = 0;
    {
        // A ring of 200000 lists, each the element of the one before.
        anyval first = new_list({anyval_make_int(0), anyval::adopt(rc_new<tracer>(&gone))});
        anyval last = first;
        for (int i = 0; i < 200000; ++i) {
            anyval next = new_list({anyval_make_int(0)});
            store(last, 0, next);
            last = next;
        }
        store(last, 0, first);
    }
    EXPECT_EQ(anyval_collect_cycles(), 200001u);
    EXPECT_EQ(gone, 1);
    // Due only once enough lists were noted since the last collection.
    {
        anyval v = new_list({anyval_make_int(0)});
        store(v, 0, v);
    }
    anyval_collect_cycles_if_due();
    EXPECT_EQ(anyval_noted_count(), 1u);
    EXPECT_EQ(anyval_collect_cycles(), 1u);
}

TEST(Charset, RoundTripAndUnmappable) {
    std::u16string w = u"a\u00e9\u4e2d\U0001F600";
    std::string n = wide_to_narrow(w);
    EXPECT_EQ(n, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(narrow_to_wide(n), w);
    std::u16string lone = u"x";
    lone.push_back(char16_t(0xD800));
    lone.push_back(u'y');
    EXPECT_EQ(wide_to_narrow(lone), "xy");
    EXPECT_EQ(narrow_to_wide("a\xff" "b\xe4\xb8"), u"a\uFFFDb\uFFFD");
}
}  // namespace
