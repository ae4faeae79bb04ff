/*
 * Pairs the configuration with a pointer to the caller's table, which must outlive the returned
 * context.
 */
#include "context/app_context.h"

namespace velkora::context {

AppContext build_app_context(const PageFileTable& page_files) {
  return AppContext{app_config(), &page_files};
}

}  // namespace velkora::context
