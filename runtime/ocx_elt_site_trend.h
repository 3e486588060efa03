// The site of the runtime's trend control: configures the control from the
// OBJECT's properties before every drawing and feeds it the archived values of
// the pens' nodes through one merged archive.
#pragma once

#include "monitor/api/qv_trend.h"
#include "runtime/multi_knv_archive.h"
#include "template/ocx_elt_site.h"

class knv_runtime_data_source;
struct knv_chan_addr;

class ocx_elt_site_trend : public ocx_elt_site_generic {
public:
    explicit ocx_elt_site_trend(html_dyn_elt_ocx* owner);
    ~ocx_elt_site_trend() override;

    void release() override;
    bool after_create() override { return true; }
    bool before_render() override { return configure(); }
    bool configure();

    // The named property evaluated and read as an integer; false when missing
    // or without an integer value.
    bool int_property(const char* name, int& out);
    bool color_property(const char* name, COLORREF& out);
    // The property's text through css_parse_font; false for a value that is not text.
    bool font_property(const char* name, LOGFONT& out);

    multi_knv_archive* adapter = nullptr;  // one reference

private:
    // The pens' own properties, each evaluated once for all pens.
    struct pen_values {
        anyval color, ltype, lwidth, mark, minval, maxval;
        bool stepped = false;  // LINT given without an integer or as 0
    };

    bool property_value(const char* name, anyval& out);
    int apply_settings(ITrendSetup* setup);
    bool apply_pens(ITrendSetup* setup);
    bool add_pen(knv_runtime_data_source& data, const knv_chan_addr& a, const pen_values& values, int i, trend_pen& p);
    void apply_start_time(ITrendSource* source, int dt);
};

// Makes the trend control's class identifier get a trend site. Idempotent.
void ocx_register_trend_site();
