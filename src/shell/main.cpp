// The solvaret entry point. Start-up opens (and migrates) the library
// database through the start-up shared with the headless harness; later steps
// add the media server and the window.
#include "app/lib.h"
#include "common/worker.h"

int main() {
  auto state = velquin::lib::start_backend_or_exit();
  (void)state;
  velquin::worker::exit_after_flush(0);
}
