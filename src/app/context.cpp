/*
 * Fills in the context's permissions; every other field keeps its fixed default.
 */
#include "app/context.h"

namespace tolvrane::app {

AppContext build_context() {
  AppContext ctx;
  ctx.permissions = build_page_permissions();
  return ctx;
}

}  // namespace tolvrane::app
