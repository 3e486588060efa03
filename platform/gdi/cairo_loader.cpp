// The drawing library is loaded at its first call, not at start-up: most pages
// draw nothing, and mapping cairo with what it brings (fonts, pixel code, the
// X libraries) would cost every start of every program. Each cairo function
// used here goes through a pointer resolved when the library is loaded; when
// it cannot be loaded, creation fails with a status the callers already check.
#include <cairo.h>
#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

namespace {

// The one list behind the ids, the names and the pointer slots. All are expanded from it in the
// same order, so an id indexes both arrays. A further cairo function needs an entry here and a
// forwarding definition below.
#define PW_CAIRO_CALLS(X)                                                                                            \
    X(cairo_arc) X(cairo_clip) X(cairo_close_path) X(cairo_create) X(cairo_destroy) X(cairo_fill)                    \
    X(cairo_font_extents) X(cairo_font_options_create) X(cairo_font_options_destroy)                                 \
    X(cairo_font_options_set_antialias) X(cairo_font_options_set_hint_style) X(cairo_format_stride_for_width)         \
    X(cairo_identity_matrix) X(cairo_image_surface_create) X(cairo_image_surface_get_data)                           \
    X(cairo_image_surface_get_stride) X(cairo_line_to) X(cairo_move_to) X(cairo_new_sub_path) X(cairo_paint)         \
    X(cairo_rectangle) X(cairo_reset_clip) X(cairo_restore) X(cairo_save) X(cairo_select_font_face)                  \
    X(cairo_set_antialias) X(cairo_set_dash) X(cairo_set_font_options) X(cairo_set_font_size)                        \
    X(cairo_set_line_width) X(cairo_set_operator) X(cairo_set_source_rgb) X(cairo_show_text) X(cairo_status)         \
    X(cairo_stroke) X(cairo_surface_destroy) X(cairo_surface_flush) X(cairo_surface_status) X(cairo_text_extents)

// Numbers the calls from 0 in list order: id_cairo_arc is 0, id_cairo_clip is 1. call_count comes
// last and so equals the length of the list, which sizes both arrays.
enum call_id : int {
#define PW_CAIRO_ID(name) id_##name,
    PW_CAIRO_CALLS(PW_CAIRO_ID)
#undef PW_CAIRO_ID
        call_count
};

// The same list turned into strings, so call_names[id_cairo_arc] is "cairo_arc", the symbol that
// load looks up for that slot.
constexpr const char* call_names[call_count] = {
#define PW_CAIRO_NAME(name) #name,
    PW_CAIRO_CALLS(PW_CAIRO_NAME)
#undef PW_CAIRO_NAME
};

// Null until load has run, and null afterwards for whatever could not be found. Written only under
// the once flag, so call can read a slot without a lock.
void* entries[call_count];
std::once_flag loaded;

void load() {
    // RTLD_NOW binds all symbols here, so an incomplete library fails at this point and not in the
    // middle of a drawing. The handle is never closed, because the pointers in entries must stay
    // valid until the process ends.
    void* lib = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror may return null, which must not reach %s.
        const char* why = dlerror();
        std::fprintf(stderr, "cannot load the drawing library libcairo.so.2: %s\n", why ? why : "unknown error");
        return;
    }
    // Looking up through the handle searches the library and its dependencies, so it finds cairo's
    // own function and not the wrapper of the same name below. A symbol that is absent leaves a
    // null slot, and its call then behaves as if the whole library were missing.
    for (int i = 0; i < call_count; ++i) entries[i] = dlsym(lib, call_names[i]);
}

// What a call answers when the library is missing: an error status, a null
// object, zero; nothing for the calls that answer nothing.
template <class R>
R missing() {
    // The status type needs its own case: R{} would be 0, which is CAIRO_STATUS_SUCCESS, and
    // callers would take the failure for success.
    if constexpr (std::is_same_v<R, cairo_status_t>)
        return CAIRO_STATUS_NO_MEMORY;
    else
        return R{};
}

// The path of every wrapper below: load once, fetch the slot, then forward or answer with missing.
// R is named by the wrapper and A is deduced from its arguments, and together they rebuild the
// pointer type: cairo_line_to gives void (*)(cairo_t*, double, double). A wrapper must therefore
// pass its parameters on unconverted and in order.
template <call_id id, class R, class... A>
R call(A... a) {
    // The first call from any thread loads; others arriving meanwhile wait. A failed load returns
    // normally and so counts as done: the message is printed once and no later call tries again.
    std::call_once(loaded, load);
    auto* f = reinterpret_cast<R (*)(A...)>(entries[id]);
    // Split at compile time, because a void call has no value to choose between.
    if constexpr (std::is_void_v<R>) {
        if (f) f(a...);
    } else {
        return f ? f(a...) : missing<R>();
    }
}

}  // namespace

extern "C" {

// From here on, each definition has the name, C linkage and signature that cairo.h declares.
// Callers use the header as usual and reach these wrappers instead of needing libcairo at link
// time.
void cairo_arc(cairo_t* cr, double xc, double yc, double radius, double angle1, double angle2) {
    call<id_cairo_arc, void>(cr, xc, yc, radius, angle1, angle2);
}
void cairo_clip(cairo_t* cr) { call<id_cairo_clip, void>(cr); }
void cairo_close_path(cairo_t* cr) { call<id_cairo_close_path, void>(cr); }
cairo_t* cairo_create(cairo_surface_t* target) { return call<id_cairo_create, cairo_t*>(target); }
void cairo_destroy(cairo_t* cr) { call<id_cairo_destroy, void>(cr); }
void cairo_fill(cairo_t* cr) { call<id_cairo_fill, void>(cr); }
// Without the library extents is not written, so it keeps what the caller had in it.
void cairo_font_extents(cairo_t* cr, cairo_font_extents_t* extents) {
    call<id_cairo_font_extents, void>(cr, extents);
}
cairo_font_options_t* cairo_font_options_create(void) {
    return call<id_cairo_font_options_create, cairo_font_options_t*>();
}
void cairo_font_options_destroy(cairo_font_options_t* options) {
    call<id_cairo_font_options_destroy, void>(options);
}
void cairo_font_options_set_antialias(cairo_font_options_t* options, cairo_antialias_t antialias) {
    call<id_cairo_font_options_set_antialias, void>(options, antialias);
}
void cairo_font_options_set_hint_style(cairo_font_options_t* options, cairo_hint_style_t hint_style) {
    call<id_cairo_font_options_set_hint_style, void>(options, hint_style);
}
// Gives 0 without the library, which CreateCompatibleBitmap refuses along with cairo's own -1 for
// a bad width.
int cairo_format_stride_for_width(cairo_format_t format, int width) {
    return call<id_cairo_format_stride_for_width, int>(format, width);
}
void cairo_identity_matrix(cairo_t* cr) { call<id_cairo_identity_matrix, void>(cr); }
// A null result needs no separate test where the caller asks cairo_surface_status next, since that
// reports an error too when the library is missing.
cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
    return call<id_cairo_image_surface_create, cairo_surface_t*>(format, width, height);
}
unsigned char* cairo_image_surface_get_data(cairo_surface_t* surface) {
    return call<id_cairo_image_surface_get_data, unsigned char*>(surface);
}
int cairo_image_surface_get_stride(cairo_surface_t* surface) {
    return call<id_cairo_image_surface_get_stride, int>(surface);
}
void cairo_line_to(cairo_t* cr, double x, double y) { call<id_cairo_line_to, void>(cr, x, y); }
void cairo_move_to(cairo_t* cr, double x, double y) { call<id_cairo_move_to, void>(cr, x, y); }
void cairo_new_sub_path(cairo_t* cr) { call<id_cairo_new_sub_path, void>(cr); }
void cairo_paint(cairo_t* cr) { call<id_cairo_paint, void>(cr); }
void cairo_rectangle(cairo_t* cr, double x, double y, double width, double height) {
    call<id_cairo_rectangle, void>(cr, x, y, width, height);
}
void cairo_reset_clip(cairo_t* cr) { call<id_cairo_reset_clip, void>(cr); }
void cairo_restore(cairo_t* cr) { call<id_cairo_restore, void>(cr); }
void cairo_save(cairo_t* cr) { call<id_cairo_save, void>(cr); }
void cairo_select_font_face(cairo_t* cr, const char* family, cairo_font_slant_t slant, cairo_font_weight_t weight) {
    call<id_cairo_select_font_face, void>(cr, family, slant, weight);
}
void cairo_set_antialias(cairo_t* cr, cairo_antialias_t antialias) {
    call<id_cairo_set_antialias, void>(cr, antialias);
}
void cairo_set_dash(cairo_t* cr, const double* dashes, int num_dashes, double offset) {
    call<id_cairo_set_dash, void>(cr, dashes, num_dashes, offset);
}
void cairo_set_font_options(cairo_t* cr, const cairo_font_options_t* options) {
    call<id_cairo_set_font_options, void>(cr, options);
}
void cairo_set_font_size(cairo_t* cr, double size) { call<id_cairo_set_font_size, void>(cr, size); }
void cairo_set_line_width(cairo_t* cr, double width) { call<id_cairo_set_line_width, void>(cr, width); }
void cairo_set_operator(cairo_t* cr, cairo_operator_t op) { call<id_cairo_set_operator, void>(cr, op); }
void cairo_set_source_rgb(cairo_t* cr, double red, double green, double blue) {
    call<id_cairo_set_source_rgb, void>(cr, red, green, blue);
}
void cairo_show_text(cairo_t* cr, const char* utf8) { call<id_cairo_show_text, void>(cr, utf8); }
// Answers CAIRO_STATUS_NO_MEMORY without the library, so the usual check after cairo_create
// catches the null context.
cairo_status_t cairo_status(cairo_t* cr) { return call<id_cairo_status, cairo_status_t>(cr); }
void cairo_stroke(cairo_t* cr) { call<id_cairo_stroke, void>(cr); }
void cairo_surface_destroy(cairo_surface_t* surface) { call<id_cairo_surface_destroy, void>(surface); }
void cairo_surface_flush(cairo_surface_t* surface) { call<id_cairo_surface_flush, void>(surface); }
cairo_status_t cairo_surface_status(cairo_surface_t* surface) {
    return call<id_cairo_surface_status, cairo_status_t>(surface);
}
// As with cairo_font_extents, extents stays unwritten when the library is missing.
void cairo_text_extents(cairo_t* cr, const char* utf8, cairo_text_extents_t* extents) {
    call<id_cairo_text_extents, void>(cr, utf8, extents);
}

}  // extern "C"
