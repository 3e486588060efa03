// The trend control: its two configuration interfaces, the records they pass,
// and its class and interface identifiers (settings of this installation:
// change them here and both the control and the templates' sites follow).
// The control draws through the OLE interfaces of platform/com; these two
// interfaces hand it what to draw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/api/qv_interfaces.h"
#include "platform/com/com.h"

#define QV_SETTING_CLSID_TREND "{A362D44C-64B1-45A7-8F02-A04D6C65AFC2}"
#define QV_SETTING_IID_TREND_SETUP "{BA0FAB3F-649B-49DA-87DA-9FA3520B315C}"
#define QV_SETTING_IID_TREND_SOURCE "{8246F144-9053-4934-9C0D-FB9CD71D2789}"

inline constexpr CLSID CLSID_QvTrend = guid_literal(QV_SETTING_CLSID_TREND);
inline constexpr IID IID_ITrendSetup = guid_literal(QV_SETTING_IID_TREND_SETUP);
inline constexpr IID IID_ITrendSource = guid_literal(QV_SETTING_IID_TREND_SOURCE);

// The chart's settings (120 bytes, little-endian). Words marked "control's"
// are carried as the control returned them.
struct trend_settings {
    std::uint16_t word0;          // 0x1000 from the template side
    std::uint16_t word2;          // control's
    std::int32_t dt;              // span in seconds
    std::uint16_t tmarks;         // time divisions (grid lines + 1); 0 = none
    std::uint16_t vmarks;         // value divisions; 0 = none
    std::uint16_t grid_style;     // 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot, 5 none
    std::uint16_t word14;         // 0 from the template side
    std::uint32_t grid_color;     // COLORREF
    std::uint32_t bgcolor;        // COLORREF
    std::uint8_t font[60];        // a LOGFONT (html/platform drawing types), byte for byte
    std::uint16_t tunits;         // time label form; 0xFFFF = no time labels
    std::uint16_t vdigits;        // digits of value labels
    std::uint16_t vdigitsdp;      // of which after the decimal point
    std::uint16_t flags;          // trend_flag_*
    std::uint8_t rest[28];        // control's
};
static_assert(sizeof(trend_settings) == 120);
static_assert(offsetof(trend_settings, dt) == 4);
static_assert(offsetof(trend_settings, tmarks) == 8);
static_assert(offsetof(trend_settings, vmarks) == 10);
static_assert(offsetof(trend_settings, grid_style) == 12);
static_assert(offsetof(trend_settings, word14) == 14);
static_assert(offsetof(trend_settings, grid_color) == 16);
static_assert(offsetof(trend_settings, bgcolor) == 20);
static_assert(offsetof(trend_settings, font) == 24);
static_assert(offsetof(trend_settings, tunits) == 84);
static_assert(offsetof(trend_settings, vdigits) == 86);
static_assert(offsetof(trend_settings, vdigitsdp) == 88);
static_assert(offsetof(trend_settings, flags) == 90);

constexpr std::uint16_t trend_flag_time_labels = 0x1;   // TUNITS is not 0xFFFF
constexpr std::uint16_t trend_flag_grid = 0x2;          // TMARKS or VMARKS above 0
constexpr std::uint16_t trend_flag_value_labels = 0x40; // VDIGITS above 0
constexpr std::uint16_t trend_flags_base = 0x2090;

// One pen (104 bytes, little-endian, zero-filled before it is set).
struct trend_pen {
    std::int32_t reserved0;
    std::int32_t channel;         // merged channel number of the adapter handed by SetArchive
    std::uint16_t attribute;
    std::uint16_t reserved10;
    float min_value;              // MINVAL: the value at the bottom
    float max_value;              // MAXVAL: the value at the top
    std::int32_t reserved20;
    std::uint16_t flags;          // trend_pen_flag_*
    std::uint16_t ltype;          // line style, as grid_style
    std::uint16_t lwidth;         // line width in pixels; 0 = 1
    std::uint16_t reserved30;
    std::uint32_t color;          // COLORREF
    std::uint8_t mark;            // 0 none, 1 square, 2 cross, 3 plus, 4 circle, 5 triangle
    std::uint8_t reserved37[67];
};
static_assert(sizeof(trend_pen) == 104);
static_assert(offsetof(trend_pen, channel) == 4);
static_assert(offsetof(trend_pen, attribute) == 8);
static_assert(offsetof(trend_pen, min_value) == 12);
static_assert(offsetof(trend_pen, max_value) == 16);
static_assert(offsetof(trend_pen, flags) == 24);
static_assert(offsetof(trend_pen, ltype) == 26);
static_assert(offsetof(trend_pen, lwidth) == 28);
static_assert(offsetof(trend_pen, color) == 32);
static_assert(offsetof(trend_pen, mark) == 36);

constexpr std::uint16_t trend_pen_flag_integer = 0x1;  // the channel has integer values
constexpr std::uint16_t trend_pen_flag_on = 0x2;
constexpr std::uint16_t trend_pen_flag_stepped = 0x4;  // a value holds until the next one

// Settings and pens. Unnamed slots keep their places and answer E_NOTIMPL.
struct ITrendSetup : IUnknown {
    static constexpr const IID& iid = IID_ITrendSetup;
    virtual HRESULT Reserved3() = 0;
    // The pens in order; (0, null) for none. The control copies them.
    virtual HRESULT SetPens(int count, const trend_pen* pens) = 0;
    virtual HRESULT GetSettings(trend_settings* settings) = 0;
    virtual HRESULT SetSettings(const trend_settings* settings) = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT SetChannelBrowser(IqvChBrowser* browser) = 0;

protected:
    ~ITrendSetup() = default;
};

// What to draw: the archive the values come from, its channel browser and the
// start of the span. The control holds a reference on each until it is
// deactivated or handed another.
struct ITrendSource : IUnknown {
    static constexpr const IID& iid = IID_ITrendSource;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT SetArchive(IBwRegArchive* archive) = 0;
    virtual HRESULT SetChannelBrowser(IqvChBrowser* browser) = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Reserved14() = 0;
    virtual HRESULT Reserved15() = 0;
    virtual HRESULT Reserved16(int value) = 0;   // the template side passes 1
    virtual HRESULT SetStartTime(std::uint32_t seconds, std::int32_t milliseconds) = 0;

protected:
    ~ITrendSource() = default;
};
