// Leak reports skip what lsan.supp lists (third-party caches only).
extern "C" const char* __lsan_default_options() {
    return "suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp";
}
