// libFuzzer target: any bytes parse, print, and print the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "html/html_object.h"
#include "html/html_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rc_ptr<html_document> doc = rc_make<html_document>();
    bool ok = doc->parse(reinterpret_cast<const char*>(data), size);
    std::ostringstream a, b;
    doc->print(a, PRINT_NORMALIZED);
    doc->print(b, PRINT_NORMALIZED);
    if (a.str() != b.str()) std::abort();
    if (!ok && !a.str().empty()) std::abort();
    if (ok && (!doc->head || !doc->body)) std::abort();
    return 0;
}
