// Preloaded into a test program, this makes the TLS library's clean-up at exit
// wait a second after it has run, so that whatever of gRPC still ends at that
// time ends after it, every time rather than now and then. A thread of gRPC
// that ended after it would leave its TLS error state unfreed, which the leak
// check reports.
#include <dlfcn.h>
#include <unistd.h>

extern "C" void OPENSSL_cleanup() {
    using fn = void (*)();
    auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "OPENSSL_cleanup"));
    if (!real) {
        // Loaded with a module of its own (the remote client), out of the search.
        if (void* lib = dlopen("libcrypto.so.3", RTLD_NOLOAD | RTLD_LAZY))
            real = reinterpret_cast<fn>(dlsym(lib, "OPENSSL_cleanup"));
    }
    if (real) real();
    usleep(1000 * 1000);
}
