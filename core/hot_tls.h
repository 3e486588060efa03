// Thread-locals that evaluation reads on nearly every step (the stack floor,
// the step countdown, the held-bytes count). Every program of ours links the
// core into its executable, where they sit at a fixed offset from the thread
// pointer: reached in one instruction instead of two. Code built into a
// shared object keeps the compiler's model.
#pragma once

#if defined(__PIC__) && !defined(__PIE__)
#define PW_HOT_TLS
#else
#define PW_HOT_TLS __attribute__((tls_model("local-exec")))
#endif
