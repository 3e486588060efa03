// The entry of the client module: creation on a named host, by a name the
// program looks up when it loads the module.
#include "monitor/node/knv_client.h"

extern "C" __attribute__((visibility("default"))) HRESULT pw_knv_remote_create(const char16_t* host, std::size_t length,
                                                                               REFCLSID clsid, REFIID riid, void** out) {
    return knv_remote_create(std::u16string_view(host, length), clsid, riid, out);
}
