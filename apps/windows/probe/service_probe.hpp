#pragma once
// `teskal_ui_test --probe CMD [JSON]`: one call of the service client, its answer printed, for tests and
// the demo (the test build only). CMD is a method of the service's pipe with its parameters as a JSON
// object, or "watch", which runs the status watcher and prints every status and event until the program is
// ended.

namespace teskal::ui::probe {

// argv holds CMD and the optional JSON. Exit code: 0 with the result's JSON on standard output; 1 with the
// error text on standard error; 2 for a command line it cannot use.
int run_service_probe(int argc, const char* const* argv);

}  // namespace teskal::ui::probe
