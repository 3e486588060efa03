// What a creation on a host costs before it connects: the client's settings
// for a host off this one, whose daemon's certificate is checked against
// the system's trusted certificates (some 150 in one file on Debian), and
// for a host of this one.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "monitor/node/client/settings.h"

namespace {

void settings_for(benchmark::State& state, const char* host) {
    unsetenv("PAGEWELL_KNV_TOKEN_FILE");
    unsetenv("PAGEWELL_KNV_TLS_CA");
    unsetenv("PAGEWELL_KNV_INSECURE");
    // gRPC stays set up, as the client's connections keep it.
    const auto keep = grpc::InsecureChannelCredentials();
    for (auto _ : state) {
        knvc::client_settings s;
        if (knvc::read_client_settings(host, s) != S_OK) {
            state.SkipWithError("the settings were refused");
            break;
        }
        benchmark::DoNotOptimize(s.credentials);
    }
}

void BM_ClientSettingsOffThisHost(benchmark::State& state) { settings_for(state, "plant-2"); }
BENCHMARK(BM_ClientSettingsOffThisHost)->Unit(benchmark::kMicrosecond);
void BM_ClientSettingsThisHost(benchmark::State& state) { settings_for(state, "127.0.0.2"); }
BENCHMARK(BM_ClientSettingsThisHost)->Unit(benchmark::kMicrosecond);

}  // namespace
