#include "desktop/test_certificate.h"

#include <cstdio>

#include "desktop/glib_ptr.h"

namespace velkora::desktop {

void trust_test_certificate(WebKitWebContext* context) {
  const char* path = g_getenv("VELKORA_TEST_TLS_CERT");
  if (path == nullptr || *path == '\0')
    return;
  GError* raw_error = nullptr;
  GRef<GTlsCertificate> certificate = adopt_ref(g_tls_certificate_new_from_file(path, &raw_error));
  if (!certificate) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "[desktop] the test certificate %s was not read: %s\n", path,
                 error ? error->message : "unknown error");
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), "localhost");
}

}  // namespace velkora::desktop
