#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"

namespace velquin::commands {

void register_media_commands(CommandTable& table) {
  // The page asks once for the port its media URLs use. Control lane: it
  // takes no lock, so it is answered while a scan or a sync holds the
  // database. 0 stands for "no media server", which start-up never leaves.
  table.add(CommandSpec{
      .name = "get_audio_server_port",
      .params = {},
      .lane = Lane::Control,
      .handler = [](const CommandContext& context, const Args&) -> Result<Json> {
        const uint16_t port = context.state && context.state->audio_server_port ? *context.state->audio_server_port : 0;
        return Json(port);
      },
  });
}

}  // namespace velquin::commands
