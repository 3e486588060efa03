// The run factory of the program: each run gets a template processor with the
// runtime function library, and a runtime source over the project it names.
#pragma once

#include "server/task_objects.h"

class pagewell_run_factory : public qvdoc_run_factory {
public:
    rc_ptr<qvdoc_processor> make_processor() override;
    std::unique_ptr<qvdoc_runtime_source> make_runtime_source() override;
};

// Registers the runtime's servers and installs the factory as every engine's default.
void install_pagewell_run_factory();
