// Load-time work of the shared library: the runtime pre-load, then the Logger,
// built from the environment before any export can run (and destroyed, with its
// profile table, at unload).
//
// Nothing refers to this file. The shared library links strell_core whole, so
// these initialisers run there; programs that link strell_core as an ordinary
// archive (the tests) leave the file out, so their test listings stay clean and
// the Logger is built on first use instead.
#include "platform/gk_runtime_loader.h"
#include "platform/logger.h"

namespace {

[[maybe_unused]] const bool gPreloaded = (preloadGkRuntime(), true);
[[maybe_unused]] Logger& gLoggerAtLoad = Logger::instance();

}  // namespace
