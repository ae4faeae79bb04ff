#pragma once

// Automation runs and the test profile's executable only: the TLS certificate of a test
// platform served on this machine.

#include <webkit2/webkit2.h>

namespace velkora::desktop {

// Accepts the certificate in the file named by VELKORA_TEST_TLS_CERT for "localhost" in
// `context`, so that pages reach a stand-in platform over https:// and wss:// as they reach
// the real one. Does nothing without the variable; call it only in automation mode or in the
// test profile's executable, never in a production start.
void trust_test_certificate(WebKitWebContext* context);

}  // namespace velkora::desktop
